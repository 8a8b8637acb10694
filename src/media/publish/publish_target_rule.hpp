// What a stream's start refuses: only a target that cannot work or would be
// unsafe to publish to. Provider habits (a short key, an empty key beside an
// address that carries it) are notes of the target check, not refusals.
//
// A PublishTarget is a saved destination that passed this rule, with the
// address built from it. Only check() makes one, so whatever takes a
// PublishTarget (the stream's start, its carrier, the dry run's ffmpeg) is
// never handed an address the rule refused.
#pragma once

#include <string>

#include "base/result.hpp"
#include "state/model.hpp"

namespace orvex {

class PublishTarget {
 public:
  // The saved destination, or, with url and key trimmed, the first of:
  // "RTMP URL is required"; "RTMP URL must start with rtmp:// or rtmps://";
  // "RTMP URL has no host"; "RTMP URL contains control characters or
  // spaces"; "Stream key contains control characters or spaces".
  static Result<PublishTarget> check(RtmpTarget saved);

  // The destination as the user saved it.
  const RtmpTarget& saved() const { return saved_; }
  // The address to publish to (build_publish_address).
  const std::string& address() const { return address_; }
  // What to mask wherever the address or ffmpeg's output is shown
  // (publish_secret); empty when the address holds no key.
  const std::string& secret() const { return secret_; }

 private:
  explicit PublishTarget(RtmpTarget saved);

  RtmpTarget saved_;
  std::string address_;
  std::string secret_;
};

}  // namespace orvex
