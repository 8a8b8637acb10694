// Whether this session can capture its screens and windows.
#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"

namespace orvex::platform::x11 {

// Opens the display and checks the extensions the grabs use: RandR 1.5
// (monitors), MIT-SHM (shared-memory grabs), Composite 0.2 (window pixmaps)
// and XFixes (the cursor). Answers the ones the display lacks, by their X
// names with the version needed ("RANDR 1.5", "MIT-SHM", "Composite 0.2",
// "XFIXES"), in that order; empty when all are there. An X display that
// cannot be opened is an error.
Result<std::vector<std::string>> missing_capture_extensions();

// Whether none is missing.
Result<bool> capture_supported();

}  // namespace orvex::platform::x11
