/*
 * Makes a close-on-exec pipe and asks the system to enlarge it, within the limit read from /proc.
 */
#include "platform/sys/output_pipe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "base/os_error.hpp"

namespace orvex::platform::sys {

Result<OutputPipe> open_output_pipe(std::size_t bytes) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  OutputPipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  std::size_t limit = 0;
  std::ifstream in("/proc/sys/fs/pipe-max-size");
  if (!(in >> limit) || limit == 0) limit = std::size_t{1} << 20;
  // With a limit of 1048576, a request for 100 bytes asks for 4096 and one for 4194304 asks for
  // 1048576.
  const std::size_t size = std::min(limit, std::max<std::size_t>(bytes, 4096));
  // A smaller pipe than asked only costs more wake-ups.
  (void)fcntl(pipe.write_end.get(), F_SETPIPE_SZ, static_cast<int>(size));
  return pipe;
}

}  // namespace orvex::platform::sys
