/*
 * Judges from a target's url, key and stored marks whether the url holds a secret and which of its
 * parts are masked; the target itself is never changed.
 */
#include "state/target_url_secrets.hpp"

#include "base/utf8.hpp"

namespace orvex {

std::string_view bare_key(std::string_view key) {
  key = utf8::trim(key);
  while (!key.empty() && key.front() == '/') key.remove_prefix(1);
  return key;
}

bool keeps_a_secret(const RtmpTarget& target) {
  if (target.url_kept_protected) return true;
  if (!url_credential_spans(target.url).empty()) return true;
  std::string_view key = bare_key(target.stream_key);
  // An empty key is ruled out first, since find would match it in every url.
  return !key.empty() && target.url.find(key) != std::string::npos;
}

UrlMask url_mask_of(const RtmpTarget& target) {
  const UrlMask known = target.url_parts_kept_secret | url_parts_showing(target.url, bare_key(target.stream_key));
  return known != UrlMask::credentials ? known : url_mask_for(target.url, keeps_a_secret(target));
}

}  // namespace orvex
