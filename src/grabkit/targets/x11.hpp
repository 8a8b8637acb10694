// Target measurements used when a capture is set up.
#pragma once

#include <cstdint>
#include <utility>

#include "grabkit/targets.hpp"

namespace orvex::grabkit {

// A display: the pixel size of its current mode; a window: the size of its
// outer rectangle, frame included, or 0 by 0 when it cannot be read.
std::pair<std::uint32_t, std::uint32_t> get_target_dimensions(const CaptureTarget& target);

}  // namespace orvex::grabkit
