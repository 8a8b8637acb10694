#include "media/publish/publish_target_rule.hpp"

#include <algorithm>
#include <string_view>

#include "base/utf8.hpp"
#include "media/publish/publish_address.hpp"

namespace orvex {
namespace {

// Control characters end or split the address; a space starts the options
// that an RTMP library reads after the address. (The address begins with its
// scheme, so where it is a command-line argument, the dry run's, it is never
// read as an option.)
bool has_control_or_space(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b == 0x7f;
  });
}

Result<void> check_publish_target(const RtmpTarget& target) {
  std::string_view url = utf8::trim(target.url);
  std::string_view key = utf8::trim(target.stream_key);
  if (url.empty()) return fail("RTMP URL is required");
  std::string_view rest;
  if (url.starts_with("rtmp://"))
    rest = url.substr(7);
  else if (url.starts_with("rtmps://"))
    rest = url.substr(8);
  else
    return fail("RTMP URL must start with rtmp:// or rtmps://");
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (host.starts_with('[')) {
    host = host.substr(1, host.find(']') == std::string_view::npos ? 0 : host.find(']') - 1);
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (host.empty()) return fail("RTMP URL has no host");
  if (has_control_or_space(url)) return fail("RTMP URL contains control characters or spaces");
  if (has_control_or_space(key)) return fail("Stream key contains control characters or spaces");
  return success();
}

}  // namespace

Result<PublishTarget> PublishTarget::check(RtmpTarget saved) {
  if (auto checked = check_publish_target(saved); !checked) return checked.error();
  return PublishTarget(std::move(saved));
}

PublishTarget::PublishTarget(RtmpTarget saved)
    : saved_(std::move(saved)), address_(build_publish_address(saved_)), secret_(publish_secret(saved_)) {}

}  // namespace orvex
