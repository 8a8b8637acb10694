// What a stream's start refuses: only a target that cannot work or would be
// unsafe to publish to. Provider habits (a short key, an empty key beside an
// address that carries it) are notes of the target check, not refusals.
#pragma once

#include "base/result.hpp"
#include "state/model.hpp"

namespace orvex {

// With url and key trimmed, fails with the first of: "RTMP URL is required";
// "RTMP URL must start with rtmp:// or rtmps://"; "RTMP URL has no host";
// "RTMP URL contains control characters or spaces"; "Stream key contains
// control characters or spaces".
Result<void> check_publish_target(const RtmpTarget& target);

}  // namespace orvex
