#include "base/url_credentials.hpp"

#include <algorithm>

namespace orvex {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void add(std::vector<UrlSpan>& spans, std::size_t at, std::size_t end) {
  if (end > at) spans.push_back({at, end - at});
}

}  // namespace

std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

namespace {

// The rule on an address without white space around it.
std::vector<UrlSpan> url_credential_spans_of_trimmed(std::string_view url, UrlMask how) {
  std::vector<UrlSpan> spans;
  const std::size_t scheme = url.find("://");
  const std::size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t query = url.find('?', authority);
  const std::size_t query_or_end = std::min(query, url.size());
  // The user-info: up to the last "@" before the first "/" or "?".
  const std::size_t first_slash = std::min(url.find('/', authority), query_or_end);
  const std::size_t at = url.substr(0, first_slash).rfind('@');
  std::size_t host = authority;
  if (at != std::string_view::npos && at >= authority) {
    const std::size_t colon = std::min(url.find(':', authority), at);
    add(spans, authority, colon);
    if (colon < at) add(spans, colon + 1, at);
    host = at + 1;
  }
  // The path past its first segment (the application).
  const std::size_t path = std::min(url.find('/', host), query_or_end);
  if (path < query_or_end && how == UrlMask::path_too) {
    add(spans, path + 1, query_or_end);
  } else if (path < query_or_end) {
    std::size_t segment = url.find('/', path + 1);
    while (segment < query_or_end) {
      const std::size_t end = std::min(url.find('/', segment + 1), query_or_end);
      add(spans, segment + 1, end);
      segment = end;
    }
  }
  if (query == std::string_view::npos) return spans;
  for (std::size_t begin = query + 1; begin < url.size();) {
    const std::size_t end = std::min(url.find_first_of("&;", begin), url.size());
    const std::string_view param = url.substr(begin, end - begin);
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos || percent_decoded(param.substr(0, eq)).find('=') != std::string::npos)
      add(spans, begin, end);
    else
      add(spans, begin + eq + 1, end);
    begin = end + 1;
  }
  return spans;
}

}  // namespace

std::vector<UrlSpan> url_masked_spans(std::string_view given, UrlMask how) {
  // The address without the white space around it; the spans are places in `given`.
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const std::size_t lead = std::min(given.find_first_not_of(kSpace), given.size());
  const std::string_view url = given.substr(lead, given.find_last_not_of(kSpace) + 1 - lead);
  std::vector<UrlSpan> spans = url_credential_spans_of_trimmed(url, how);
  for (UrlSpan& span : spans) span.at += lead;
  return spans;
}

std::vector<UrlSpan> url_credential_spans(std::string_view url) {
  return url_masked_spans(url, UrlMask::credentials);
}

UrlMask url_mask_for(std::string_view url, bool kept_protected) {
  return kept_protected && url_credential_spans(url).empty() ? UrlMask::path_too : UrlMask::credentials;
}

std::vector<std::string> url_masked_texts(std::string_view url, UrlMask how) {
  std::vector<std::string> out;
  for (const UrlSpan& span : url_masked_spans(url, how)) out.emplace_back(url.substr(span.at, span.size));
  return out;
}

std::vector<std::string> url_credentials(std::string_view url) {
  return url_masked_texts(url, UrlMask::credentials);
}

std::string mask_url_credentials(std::string_view url, std::string_view mask, UrlMask how) {
  std::string out;
  std::size_t pos = 0;
  for (const UrlSpan& span : url_masked_spans(url, how)) {
    out.append(url.substr(pos, span.at - pos));
    out.append(mask);
    pos = span.at + span.size;
  }
  out.append(url.substr(pos));
  return out;
}

}  // namespace orvex
