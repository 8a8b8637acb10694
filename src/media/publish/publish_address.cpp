#include "media/publish/publish_address.hpp"

#include "base/ascii_case.hpp"
#include "base/utf8.hpp"

namespace orvex {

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

std::string publish_secret(const RtmpTarget& target) {
  std::string key = publish_stream_key(target.stream_key);
  if (!key.empty()) return key;
  // The key typed into the url: the last part of a path of the application
  // and at least one more part ("rtmp://host/app/KEY"). Where the provider's
  // "/app" is still to be added, it goes after what was typed, so the last
  // part typed is the key ("rtmp://live.twitch.tv/KEY").
  std::string_view typed = utf8::trim(target.url);
  while (!typed.empty() && typed.back() == '/') typed.remove_suffix(1);
  const bool before_app = needs_provider_app_path(typed);
  const std::string url = before_app ? std::string(typed) : publish_url(target.url);
  const std::size_t scheme = url.find("://");
  const std::size_t path = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (path == std::string::npos) return {};
  const std::size_t last = url.rfind('/');
  if ((last == path && !before_app) || last + 1 == url.size()) return {};
  return url.substr(last + 1);
}

std::string build_publish_address(const RtmpTarget& target) {
  std::string url = publish_url(target.url);
  std::string key = publish_stream_key(target.stream_key);
  if (key.empty()) return url;
  std::string suffix = "/" + key;
  if (url.size() >= suffix.size() && url.compare(url.size() - suffix.size(), suffix.size(), suffix) == 0) return url;
  return url + suffix;
}

}  // namespace orvex
