#include "base/url_credentials.hpp"

#include <algorithm>

#include "base/ascii_case.hpp"

namespace orvex {

bool is_secret_query_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  for (std::string_view exact : kSecretQueryNames)
    if (lower == exact) return true;
  for (std::string_view word : kSecretQueryWords)
    if (lower.find(word) != std::string::npos) return true;
  return lower.ends_with(kSecretQuerySuffix);
}

std::vector<UrlSpan> url_credential_spans(std::string_view url) {
  std::vector<UrlSpan> spans;
  const std::size_t scheme = url.find("://");
  const std::size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t authority_end = std::min(url.find_first_of("/?#", authority), url.size());
  // The last "@" of the authority ends the user-info; its first ":" begins the password.
  const std::size_t at = url.substr(0, authority_end).rfind('@');
  if (at != std::string_view::npos && at >= authority) {
    const std::size_t colon = url.find(':', authority);
    if (colon < at && at - colon > 1) spans.push_back({colon + 1, at - colon - 1});
  }
  const std::size_t query = url.find('?', authority_end);
  if (query == std::string_view::npos) return spans;
  const std::size_t end = std::min(url.find('#', query), url.size());
  for (std::size_t begin = query + 1; begin < end;) {
    std::size_t next = url.find('&', begin);
    if (next == std::string_view::npos || next > end) next = end;
    const std::string_view param = url.substr(begin, next - begin);
    const std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && eq + 1 < param.size() && is_secret_query_name(param.substr(0, eq)))
      spans.push_back({begin + eq + 1, param.size() - eq - 1});
    begin = next + 1;
  }
  return spans;
}

std::vector<std::string> url_credentials(std::string_view url) {
  std::vector<std::string> out;
  for (const UrlSpan& span : url_credential_spans(url)) out.emplace_back(url.substr(span.at, span.size));
  return out;
}

std::string mask_url_credentials(std::string_view url, std::string_view mask) {
  std::string out;
  std::size_t pos = 0;
  for (const UrlSpan& span : url_credential_spans(url)) {
    out.append(url.substr(pos, span.at - pos));
    out.append(mask);
    pos = span.at + span.size;
  }
  out.append(url.substr(pos));
  return out;
}

}  // namespace orvex
