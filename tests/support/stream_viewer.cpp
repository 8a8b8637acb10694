/*
 * Plays a stream through a child ffmpeg. `StreamViewer` has it write raw RGB pictures into a pipe;
 * a reader thread cuts the bytes into pictures and publishes them under `mutex_`, where the test's
 * calls read them or wait on `arrived_`. `CountingViewer` needs no thread, as it reads the count
 * from ffmpeg's progress file. Both stop their child when destroyed.
 */
#include "support/stream_viewer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

extern char** environ;

namespace orvex::test {

StreamViewer::StreamViewer(const std::string& url, int width, int height) : width_(width), height_(height) {
  const std::string scale = "scale=" + std::to_string(width) + ":" + std::to_string(height);
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-fflags", "nobuffer", "-flags", "low_delay",
                                   "-i", url, "-an", "-vf", scale, "-pix_fmt", "rgb24", "-f", "rawvideo", "pipe:1"};
  std::vector<char*> args;
  // These pointers lead into the strings of `argv`, which must stay unchanged until the spawn is
  // done.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int fds[2];
  // Close-on-exec keeps other programs the test starts from holding the write end, which would
  // hide the end of the stream from the reader.
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "ffmpeg", &fa, nullptr, args.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&fa);
  // Our copy of the write end must go, or `read` would never report the end after ffmpeg exits. If
  // the spawn failed, the reader sees the end at once.
  close(fds[1]);
  out_ = fds[0];
  reader_ = std::thread([this] { read_all(); });
}

// The order matters: killing ffmpeg ends the pipe, that ends the reader, and only then is the
// descriptor closed, so the thread never reads from a closed one.
StreamViewer::~StreamViewer() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) close(out_);
}

void StreamViewer::read_all() {
  // Raw rgb24 has no headers, so the size alone marks where a picture ends: 160 by 90 takes 43200
  // bytes.
  const std::size_t size = std::size_t(width_) * height_ * 3;
  std::vector<std::uint8_t> buffer(size);
  for (;;) {
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = read(out_, buffer.data() + got, size - got);
      // A picture cut short by the end is dropped. The waiters are woken so that they do not sit
      // out their limit.
      if (n <= 0) {
        std::lock_guard lock(mutex_);
        ended_ = true;
        arrived_.notify_all();
        return;
      }
      got += static_cast<std::size_t>(n);
    }
    std::lock_guard lock(mutex_);
    latest_.width = width_;
    latest_.height = height_;
    latest_.rgb = buffer;
    latest_at_ = Clock::now();
    // Only the newest picture is kept whole; of the earlier ones just the centre colour and the
    // time remain.
    centres_.push_back({latest_at_, latest_.at(width_ / 2, height_ / 2)});
    ++count_;
    arrived_.notify_all();
  }
}

std::optional<Picture> StreamViewer::picture_after(Clock::time_point from, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  const auto deadline = Clock::now() + limit;
  if (!arrived_.wait_until(lock, deadline, [&] { return (count_ > 0 && latest_at_ >= from) || ended_; }))
    return std::nullopt;
  // The wait also ends when the stream does, so the time is checked again; a picture that came in
  // time is still returned after the end.
  if (count_ == 0 || latest_at_ < from) return std::nullopt;
  return latest_;
}

std::uint64_t StreamViewer::pictures() const {
  std::lock_guard lock(mutex_);
  return count_;
}

std::vector<StreamViewer::Centre> StreamViewer::centres() const {
  std::lock_guard lock(mutex_);
  return centres_;
}

bool StreamViewer::playing() const {
  std::lock_guard lock(mutex_);
  return !ended_;
}

bool shows(const Picture& picture, double fx, double fy, Rgb want, int tolerance) {
  if (picture.width == 0) return false;
  // The fractions must be below 1: at width 160, 0.5 gives column 80 but 1.0 gives 160, one past
  // the last.
  return near(picture.at(static_cast<int>(fx * picture.width), static_cast<int>(fy * picture.height)), want, tolerance);
}

CountingViewer::CountingViewer(const std::string& url) : progress_((dir_.path() / "progress").string()) {
  pid_ = spawn({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-stats_period", "0.25", "-progress",
                progress_, "-i", url, "-c", "copy", "-f", "null", "-"},
               (dir_.path() / "viewer.log").string());
}

CountingViewer::~CountingViewer() {
  if (pid_ > 0) terminate(pid_);
}

long CountingViewer::frames() const {
  const std::string text = read_file(progress_);
  // ffmpeg keeps adding reports to the file, so the last `frame=` is the current one; the 6 skips
  // that key, and `atol` stops at the line's end. Before the first report the count is 0.
  const auto at = text.rfind("frame=");
  return at == std::string::npos ? 0 : std::atol(text.c_str() + at + 6);
}

}  // namespace orvex::test
