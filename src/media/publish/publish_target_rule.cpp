#include "media/publish/publish_target_rule.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "base/url_credentials.hpp"
#include "base/utf8.hpp"
#include "media/ffmpeg/secret_mask.hpp"
#include "media/publish/publish_address.hpp"
#include "state/stream_keys.hpp"

namespace orvex {
namespace {

constexpr std::uint16_t kRtmpPort = 1935;
constexpr std::uint16_t kRtmpsPort = 443;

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

struct Authority {
  std::string_view host;
  std::string_view port;  // the digits after the host's ":", or empty
};

// The host and port of an address whose scheme is taken off.
Authority authority_of(std::string_view rest) {
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  Authority out;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return out;
    out.host = authority.substr(1, close - 1);
    authority.remove_prefix(close + 1);
    if (authority.starts_with(':')) out.port = authority.substr(1);
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    out.host = authority.substr(0, colon);
    out.port = authority.substr(colon + 1);
  } else {
    out.host = authority;
  }
  return out;
}

// The port's digits, or `fallback` when there are none or they are no port.
std::uint16_t port_number(std::string_view digits, std::uint16_t fallback) {
  if (digits.empty()) return fallback;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fallback;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return fallback;
  }
  return static_cast<std::uint16_t>(value);
}

Result<void> check_target(const RtmpTarget& target, TargetRule rule) {
  const bool full = rule == TargetRule::full;
  std::string_view url = utf8::trim(target.url);
  std::string_view key = utf8::trim(target.stream_key);
  if (url.empty()) return fail("RTMP URL is required");
  if (full && key.empty()) return fail("Stream key is required");
  std::string_view rest;
  if (url.starts_with("rtmp://"))
    rest = url.substr(7);
  else if (url.starts_with("rtmps://"))
    rest = url.substr(8);
  else
    return fail("RTMP URL must start with rtmp:// or rtmps://");
  if (full && key.size() <= 5) return fail("Stream key appears too short");
  if (authority_of(rest).host.empty()) return fail("RTMP URL has no host");
  if (has_control_or_space(url)) return fail("RTMP URL contains control characters or spaces");
  if (has_control_or_space(key)) return fail("Stream key contains control characters or spaces");
  return success();
}

}  // namespace

Result<PublishTarget> PublishTarget::check(RtmpTarget saved, TargetRule rule) {
  if (auto checked = check_target(saved, rule); !checked) return checked.error();
  return PublishTarget(std::move(saved));
}

PublishTarget::PublishTarget(RtmpTarget saved)
    : saved_(std::move(saved)), address_(build_publish_address(saved_)),
      secret_(publish_secret(saved_)),
      secrets_(publish_secrets(saved_)), url_mask_(url_mask_of(saved_)) {
  const bool rtmps = secure();
  const Authority authority = authority_of(std::string_view(address_).substr(rtmps ? 8 : 7));
  host_ = std::string(authority.host);
  port_ = port_number(authority.port, rtmps ? kRtmpsPort : kRtmpPort);
}

std::string PublishTarget::masked(std::string_view text, std::string_view mask) const {
  // The address, where it stands whole, by the places of its credentials
  // (the short ones too; its whole path after the host where the url is
  // masked so), then every secret wherever it stands.
  std::string out(text);
  for (const std::string_view url : {std::string_view(address_), utf8::trim(saved_.url)}) {
    if (url.empty()) continue;
    const std::string shown = mask_url_credentials(url, mask, url_mask_);
    for (std::size_t hit = out.find(url); hit != std::string::npos; hit = out.find(url, hit + shown.size()))
      out.replace(hit, url.size(), shown);
  }
  return mask_secrets(out, secrets_, mask);
}

std::string PublishTarget::shown_url() const {
  // The credentials by their place (a password of a letter or two must not
  // mask that letter all over the url), or its whole path after the host
  // where the url is kept protected though it carries none, then the key
  // wherever it stands.
  return mask_secret(mask_url_credentials(saved_.url, kSecretMask, url_mask_), secret_);
}

Result<std::string> check_stream_target(const RtmpTarget& target) {
  if (auto checked = check_target(target, TargetRule::full); !checked) return checked.error();
  std::vector<std::string_view> notes;
  if (needs_provider_app_path(target.url)) notes.push_back("added '/app' path for provider compatibility");
  if (utf8::trim(target.url).starts_with("rtmps://")) notes.push_back("using secure RTMPS transport");
  if (notes.empty()) return std::string("Target looks valid");
  std::string out = "Target looks valid (";
  for (std::size_t i = 0; i < notes.size(); ++i) {
    if (i) out += ", ";
    out += notes[i];
  }
  out += ")";
  return out;
}

}  // namespace orvex
