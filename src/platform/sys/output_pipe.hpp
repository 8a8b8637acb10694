// A pipe a child writes a stream into and the studio reads: the composition's
// encoded programme for the publish, its pictures for a recording. Nothing
// but the two processes holding its ends can reach it (no port, no path).
#pragma once

#include <cstddef>

#include "base/result.hpp"
#include "platform/sys/unique_fd.hpp"

namespace orvex::platform::sys {

struct OutputPipe {
  UniqueFd read_end;   // the studio's; close-on-exec
  UniqueFd write_end;  // for the child; close-on-exec, handed over by ChildProcess
};

// Both ends close-on-exec and blocking (the child writes with plain writes),
// enlarged towards `bytes` as far as the system allows, so that a burst of
// the child's output waits in the pipe rather than holding the child up.
Result<OutputPipe> open_output_pipe(std::size_t bytes);

}  // namespace orvex::platform::sys
