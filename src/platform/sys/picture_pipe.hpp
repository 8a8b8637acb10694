// A pipe that carries raw pictures to a child that reads them: enlarged up to
// the system's limit, written by vmsplice, so that the writer's pages go into
// the pipe by reference and only the reader copies them.
//
// The pipe never holds more than one picture (its size is at most
// `picture_bytes`), so once a whole picture has been written nothing written
// before it is still in the pipe: a writer keeps a buffer unchanged and
// alive until the next whole picture after it has gone in, then may reuse it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/result.hpp"
#include "platform/sys/unique_fd.hpp"

namespace orvex::platform::sys {

struct PicturePipe {
  UniqueFd read_end;   // for the child; close-on-exec, handed over by ChildProcess
  UniqueFd write_end;  // non-blocking; written by write_picture
};

// Both ends close-on-exec; the size as large as the system allows, at most
// `picture_bytes` (rounded down to a power of two pages by the system).
Result<PicturePipe> open_picture_pipe(std::size_t picture_bytes);

enum class PictureWrite { written, stopped, reader_gone };

// Writes the whole picture, waiting for room in steps short enough that
// `stop` set meanwhile is seen within about 100 ms. A pipe without a reader
// fails the write without a SIGPIPE reaching the process. The bytes must stay
// unchanged as the header above says.
PictureWrite write_picture(const UniqueFd& write_end, const std::uint8_t* data, std::size_t size,
                           const std::atomic<bool>& stop);

}  // namespace orvex::platform::sys
