// The offline check of a streaming destination, shared by
// validate_stream_target and the dry run.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "state/model.hpp"

namespace orvex {

// "Target looks valid", "Target looks valid (<notes>)", or the first failure.
// The provider note follows the publish address's own rule (media/publish/publish_address.hpp).
Result<std::string> check_stream_target(const RtmpTarget& target);

}  // namespace orvex
