// The one rule of a streaming destination, with one set of refusal texts:
// what a stream's start refuses, and what the target check (the page's
// validate_stream_target and the dry run) refuses on top of it, with the
// check's notes.
//
// A stream's start refuses only a target that cannot work or would be unsafe
// to publish to (TargetRule::publish). Provider habits (a key field left
// empty, a key of five bytes or fewer) are refused only by the target check
// (TargetRule::full): an ingest may take a short key, or one carried in the
// address.
//
// A PublishTarget is a saved destination that passed this rule, with the
// address built from it. Only check() makes one, so whatever takes a
// PublishTarget (the stream's start, its carrier, the dry run's ffmpeg) is
// never handed an address the rule refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/url_credentials.hpp"
#include "media/ffmpeg/secret_mask.hpp"
#include "state/model.hpp"

namespace orvex {

enum class TargetRule { publish, full };

class PublishTarget {
 public:
  // The saved destination, or, with url and key trimmed, the first of (the
  // ones marked "full" only under TargetRule::full):
  // "RTMP URL is required"; "Stream key is required" (full);
  // "RTMP URL must start with rtmp:// or rtmps://"; "Stream key appears too
  // short" (full, a key of at most 5 bytes); "RTMP URL has no host";
  // "RTMP URL contains control characters or spaces"; "Stream key contains
  // control characters or spaces".
  static Result<PublishTarget> check(RtmpTarget saved, TargetRule rule = TargetRule::publish);

  // The destination as the user saved it.
  const RtmpTarget& saved() const { return saved_; }
  // The address to publish to (build_publish_address).
  const std::string& address() const { return address_; }
  // What to mask wherever the address or ffmpeg's output is shown
  // (publish_secret); empty when the address holds no key.
  const std::string& secret() const { return secret_; }
  // Every secret of the address: the key and the credentials the url
  // carries (publish_secrets).
  const std::vector<std::string>& secrets() const { return secrets_; }
  // `text` with the address and the url, where either stands whole, masked
  // by the places of their credentials (by url_mask(): the whole path after
  // the host, or the host's name, too where a key the url keeps may stand
  // there), and every one
  // of secrets() masked.
  std::string masked(std::string_view text, std::string_view mask = kSecretMask) const;
  // The url as it may be shown: masked by url_mask(), and the key masked
  // should it be written into it.
  std::string shown_url() const;
  // The host of the address (without brackets for IPv6) and its port (1935
  // for rtmp://, 443 for rtmps:// when none is given); whether it is rtmps.
  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }
  bool secure() const { return address_.starts_with("rtmps://"); }
  // How the url is masked where it is shown (state/stream_keys.hpp's
  // url_mask_of: the saved destination's marks of how its url is kept count).
  UrlMask url_mask() const { return url_mask_; }

 private:
  explicit PublishTarget(RtmpTarget saved);

  RtmpTarget saved_;
  std::string address_;
  std::string secret_;
  std::vector<std::string> secrets_;
  UrlMask url_mask_ = UrlMask::credentials;
  std::string host_;
  std::uint16_t port_ = 0;
};

// The target check's answer (validate_stream_target): the refusal of
// TargetRule::full, or "Target looks valid", or "Target looks valid
// (<notes>)" with the notes joined by ", " in this order: "added '/app' path
// for provider compatibility" (publish_address.hpp's provider rule), "using
// secure RTMPS transport". Offline: the ingest's certificate is checked apart
// (ingest_peer.hpp).
Result<std::string> check_stream_target(const RtmpTarget& target);

}  // namespace orvex
