#include "base/url_credentials.hpp"

#include <algorithm>
#include <utility>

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

// Where the parts of an address without white space around it stand.
struct UrlLayout {
  std::size_t authority = 0;     // past the scheme's "://"
  std::size_t at = std::string_view::npos;  // the "@" that ends the user-info, if any
  std::size_t host = 0;          // the host's name
  std::size_t host_end = 0;      // its end: its port's ":", or the end of the authority
  std::size_t path = 0;          // the "/" that ends the authority, or query_or_end
  std::size_t query = std::string_view::npos;  // the "?" that begins the query, if any
  std::size_t query_or_end = 0;
};

UrlLayout layout_of(std::string_view url) {
  UrlLayout l;
  const std::size_t scheme = url.find("://");
  l.authority = scheme == std::string_view::npos ? 0 : scheme + 3;
  l.query = url.find('?', l.authority);
  l.query_or_end = std::min(l.query, url.size());
  // The user-info: up to the last "@" before the first "/" or "?".
  const std::size_t first_slash = std::min(url.find('/', l.authority), l.query_or_end);
  const std::size_t at = url.substr(0, first_slash).rfind('@');
  l.host = l.authority;
  if (at != std::string_view::npos && at >= l.authority) {
    l.at = at;
    l.host = at + 1;
  }
  l.path = std::min(url.find('/', l.host), l.query_or_end);
  l.host_end = l.path;
  if (l.host < l.path && url[l.host] == '[') {
    const std::size_t close = url.find(']', l.host);
    if (close < l.path) l.host_end = close + 1;
  } else {
    l.host_end = std::min(url.find(':', l.host), l.path);
  }
  return l;
}

// The rule on an address without white space around it.
std::vector<UrlSpan> url_credential_spans_of_trimmed(std::string_view url, UrlMask how) {
  std::vector<UrlSpan> spans;
  const UrlLayout l = layout_of(url);
  if (l.at != std::string_view::npos) {
    const std::size_t colon = std::min(url.find(':', l.authority), l.at);
    add(spans, l.authority, colon);
    if (colon < l.at) add(spans, colon + 1, l.at);
  }
  if (masks(how, UrlMask::host_too)) add(spans, l.host, l.host_end);
  // The path past its first segment (the application).
  if (l.path < l.query_or_end && masks(how, UrlMask::path_too)) {
    add(spans, l.path + 1, l.query_or_end);
  } else if (l.path < l.query_or_end) {
    std::size_t segment = url.find('/', l.path + 1);
    while (segment < l.query_or_end) {
      const std::size_t end = std::min(url.find('/', segment + 1), l.query_or_end);
      add(spans, segment + 1, end);
      segment = end;
    }
  }
  if (l.query == std::string_view::npos) return spans;
  for (std::size_t begin = l.query + 1; begin < url.size();) {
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

// The address without the white space around it, and where it begins in `given`.
std::pair<std::string_view, std::size_t> trimmed(std::string_view given) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const std::size_t lead = std::min(given.find_first_not_of(kSpace), given.size());
  return {given.substr(lead, given.find_last_not_of(kSpace) + 1 - lead), lead};
}

}  // namespace

std::vector<UrlSpan> url_masked_spans(std::string_view given, UrlMask how) {
  // The spans are places in `given`.
  const auto [url, lead] = trimmed(given);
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

UrlMask url_parts_showing(std::string_view given, std::string_view text) {
  UrlMask parts = UrlMask::credentials;
  if (text.empty()) return parts;
  const std::string_view url = trimmed(given).first;
  const UrlLayout l = layout_of(url);
  const std::vector<UrlSpan> found = url_credential_spans_of_trimmed(url, UrlMask::credentials);
  for (std::size_t hit = url.find(text); hit != std::string_view::npos; hit = url.find(text, hit + 1)) {
    const std::size_t end = hit + text.size();
    const bool masked = std::any_of(found.begin(), found.end(),
                                    [&](const UrlSpan& s) { return s.at <= hit && end <= s.at + s.size; });
    if (masked) continue;
    if (hit < l.host_end && end > l.host) parts = parts | UrlMask::host_too;
    if (hit < l.query_or_end && end > l.path + 1 && l.path < l.query_or_end) parts = parts | UrlMask::path_too;
  }
  return parts;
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
