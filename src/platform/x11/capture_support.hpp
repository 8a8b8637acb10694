// Whether this session can capture its screens and windows.
#pragma once

#include "base/result.hpp"

namespace orvex::platform::x11 {

// Opens the display and checks the extensions the grabs use: RandR 1.5
// (monitors), MIT-SHM (shared-memory grabs), Composite 0.2 (window pixmaps)
// and XFixes (the cursor). An X display that cannot be opened is an error;
// a missing extension answers false.
Result<bool> capture_supported();

}  // namespace orvex::platform::x11
