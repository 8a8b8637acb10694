// A capture that is needed but cannot start yet (its window is not open,
// its camera not plugged in): started again every 2 s while it is not
// paused, its frames handed on through a channel that exists from the start,
// so that the pipeline can be given the receiver at once.
#pragma once

#include <functional>
#include <string>

#include "base/result.hpp"
#include "media/capture/capture_handle.hpp"

namespace orvex {

using CaptureStart = std::function<Result<CaptureHandle>()>;

// Calls `start` once; its capture when that works. Otherwise logs why (once,
// at warn) and answers a handle whose worker calls `start` again every retry
// period while not paused, and from the first success on passes that
// capture's frames on, its pause and stop too. A capture that ends by itself
// later is started again the same way. Fails only when no thread can be made.
Result<CaptureHandle> start_retrying_capture(CaptureStart start, std::string source_name);

}  // namespace orvex
