#include "platform/sys/picture_pipe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "base/os_error.hpp"

namespace orvex::platform::sys {
namespace {

constexpr int kRoomStepMs = 100;

// A write to a pipe without a reader raises SIGPIPE at the writing thread:
// held back while the picture is written, and taken back when it came, so
// the write fails with EPIPE whatever the process does with the signal.
class BrokenPipeHeld {
 public:
  BrokenPipeHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &before_);
  }
  ~BrokenPipeHeld() {
    if (raised_) {
      const timespec now{};
      (void)sigtimedwait(&pipe_, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  BrokenPipeHeld(const BrokenPipeHeld&) = delete;
  BrokenPipeHeld& operator=(const BrokenPipeHeld&) = delete;
  void raised() { raised_ = true; }

 private:
  sigset_t pipe_, before_;
  bool raised_ = false;
};

std::size_t pipe_max_size() {
  std::ifstream in("/proc/sys/fs/pipe-max-size");
  std::size_t size = 0;
  if (in >> size && size > 0) return size;
  return std::size_t{1} << 20;
}

}  // namespace

Result<PicturePipe> open_picture_pipe(std::size_t picture_bytes) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  PicturePipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  // The largest power of two not above the picture or the system's limit:
  // the system rounds a size up, which could let the pipe hold more than one picture.
  const std::size_t limit = std::min(pipe_max_size(), picture_bytes);
  std::size_t size = 4096;
  while (size * 2 <= limit) size *= 2;
  // A smaller pipe than asked only costs more wake-ups.
  (void)fcntl(pipe.write_end.get(), F_SETPIPE_SZ, static_cast<int>(size));
  if (fcntl(pipe.write_end.get(), F_SETFL, O_NONBLOCK) != 0) return fail(os_error_text(errno));
  return pipe;
}

PictureWrite write_picture(const UniqueFd& write_end, const std::uint8_t* data, std::size_t size,
                           const std::atomic<bool>& stop) {
  BrokenPipeHeld held;
  while (size > 0) {
    iovec part{const_cast<std::uint8_t*>(data), size};
    const ssize_t n = ::vmsplice(write_end.get(), &part, 1, SPLICE_F_NONBLOCK);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) held.raised();
    if (n < 0 && errno != EAGAIN) return PictureWrite::reader_gone;
    if (stop.load()) return PictureWrite::stopped;
    pollfd room{write_end.get(), POLLOUT, 0};
    if (::poll(&room, 1, kRoomStepMs) < 0 && errno != EINTR) return PictureWrite::reader_gone;
    if (room.revents & (POLLERR | POLLHUP)) return PictureWrite::reader_gone;
  }
  return PictureWrite::written;
}

}  // namespace orvex::platform::sys
