#include "media/publish/publish_address.hpp"

#include <algorithm>

#include "base/ascii_case.hpp"
#include "base/log.hpp"
#include "base/url_credentials.hpp"
#include "base/utf8.hpp"
#include "media/ffmpeg/secret_mask.hpp"
#include "state/stream_keys.hpp"

namespace orvex {
namespace {

// Where a key stands in a url: its offset and length in the text given.
struct UrlKey {
  std::size_t at = std::string_view::npos;
  std::size_t size = 0;
  bool in_query = false;
  bool found() const { return at != std::string_view::npos; }
};

// The "key" parameter of the query of `url`: its value's place (a value
// that may be empty), or none.
UrlKey query_key(std::string_view url) {
  const std::size_t query = url.find('?');
  if (query == std::string_view::npos) return {};
  const std::size_t end = std::min(url.find('#', query), url.size());
  for (std::size_t begin = query + 1; begin <= end;) {
    std::size_t next = url.find('&', begin);
    if (next == std::string_view::npos || next > end) next = end;
    const std::string_view param = url.substr(begin, next - begin);
    if (param.starts_with("key=")) return {begin + 4, param.size() - 4, true};
    begin = next + 1;
  }
  return {};
}

UrlKey locate_url_key(std::string_view given) {
  const std::string_view typed_all = utf8::trim(given);
  const std::size_t offset = static_cast<std::size_t>(typed_all.data() - given.data());
  if (UrlKey in_query = query_key(typed_all); in_query.found() && in_query.size > 0) {
    in_query.at += offset;
    return in_query;
  }
  // The path form: the last part of the path, the query left aside. Where
  // the provider's "/app" is still to be added, it goes after what was
  // typed, so the last part typed is the key ("rtmp://live.twitch.tv/KEY").
  std::string_view typed = typed_all.substr(0, typed_all.find('?'));
  while (!typed.empty() && typed.back() == '/') typed.remove_suffix(1);
  const bool before_app = needs_provider_app_path(typed);
  const std::size_t scheme = typed.find("://");
  const std::size_t path = typed.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  if (path == std::string_view::npos) return {};
  const std::size_t last = typed.rfind('/');
  // A path of the application alone carries no key.
  if ((last == path && !before_app) || last + 1 == typed.size()) return {};
  return {offset + last + 1, typed.size() - last - 1, false};
}

}  // namespace

bool needs_provider_app_path(std::string_view url) {
  const std::string lower = ascii_lower(url);
  bool provider = false;
  for (std::string_view host : kProviderIngestHosts) provider = provider || lower.find(host) != std::string::npos;
  return provider && lower.find("/app") == std::string::npos;
}

std::string publish_url(std::string_view url) {
  std::string_view u = utf8::trim(url);
  while (!u.empty() && u.back() == '/') u.remove_suffix(1);
  std::string out(u);
  if (needs_provider_app_path(out)) out += "/app";
  return out;
}

std::string publish_stream_key(std::string_view stream_key) {
  std::string_view k = utf8::trim(stream_key);
  while (!k.empty() && k.front() == '/') k.remove_prefix(1);
  return std::string(k);
}

std::string key_in_url(std::string_view url) {
  const UrlKey key = locate_url_key(url);
  return key.found() ? std::string(url.substr(key.at, key.size)) : std::string();
}

std::string publish_secret(const RtmpTarget& target) {
  std::string key = publish_stream_key(target.stream_key);
  if (!key.empty()) return key;
  return key_in_url(target.url);
}

std::vector<std::string> publish_secrets(const RtmpTarget& target) {
  std::vector<std::string> secrets;
  if (std::string key = publish_secret(target); !key.empty()) secrets.push_back(std::move(key));
  for (std::string& credential : url_masked_texts(utf8::trim(target.url), url_mask_of(target)))
    if (credential.size() >= kShortestMaskedPiece &&
        std::find(secrets.begin(), secrets.end(), credential) == secrets.end())
      secrets.push_back(std::move(credential));
  return secrets;
}

std::string build_publish_address(const RtmpTarget& target) {
  std::string url = publish_url(target.url);
  std::string key = publish_stream_key(target.stream_key);
  if (key.empty()) return url;
  if (const UrlKey slot = query_key(url); slot.found() && slot.size == 0) return url.insert(slot.at, key);
  std::string suffix = "/" + key;
  if (url.size() >= suffix.size() && url.compare(url.size() - suffix.size(), suffix.size(), suffix) == 0) return url;
  return url + suffix;
}

bool move_key_out_of_url(RtmpTarget& target) {
  if (!publish_stream_key(target.stream_key).empty()) return false;
  const UrlKey key = locate_url_key(target.url);
  if (!key.found()) return false;
  RtmpTarget split = target;
  split.stream_key = target.url.substr(key.at, key.size);
  if (key.in_query)
    split.url = utf8::trim(target.url.substr(0, key.at) + target.url.substr(key.at + key.size));
  else
    split.url = utf8::trim(target.url.substr(0, key.at - 1));  // without "/<key>" and what follows it
  // Only where ffmpeg is given the very same address, or where the provider's
  // "/app" would have landed after the typed key (an address that cannot
  // work, which the split mends).
  if (build_publish_address(split) != build_publish_address(target) && !needs_provider_app_path(target.url))
    return false;
  target = std::move(split);
  return true;
}

bool move_keys_out_of_urls(AppSettings& settings) {
  bool moved = false;
  for (RtmpTarget& target : settings.rtmp_targets) {
    if (!move_key_out_of_url(target)) continue;
    moved = true;
    log::info(log::kProgramLogTarget, "The stream key typed into the url of target '{}' is kept as its stream key",
              target.label);
  }
  return moved;
}

}  // namespace orvex
