// The offline check of a streaming destination, shared by
// validate_stream_target and the dry run.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "state/model.hpp"

namespace orvex {

// Ingest hosts of one streaming provider whose publish address needs the
// application path "/app"; a url mentions one when its lower-cased form
// contains the name anywhere.
inline constexpr std::array<std::string_view, 2> kProviderIngestHosts = {"live.twitch.tv", "live-video.net"};

// "Target looks valid", "Target looks valid (<notes>)", or the first failure.
Result<std::string> check_stream_target(const RtmpTarget& target);

}  // namespace orvex
