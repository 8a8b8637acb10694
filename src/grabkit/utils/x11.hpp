// Whether screen capture can be used in this session.
#pragma once

#include "base/result.hpp"

namespace orvex::grabkit {

// True when the display can be captured; fails with "Failed to check support: <why>"
// when the question cannot be asked (no display to open).
Result<bool> is_supported();

}  // namespace orvex::grabkit
