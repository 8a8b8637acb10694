// Viewers of a live stream for tests: an ffmpeg that plays the stream and
// hands every picture, scaled down to a small RGB one, to the test together
// with the moment it arrived; and one that only counts the pictures it gets.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/preview_picture.hpp"
#include "support/support.hpp"

namespace orvex::test {

class StreamViewer {
 public:
  using Clock = std::chrono::steady_clock;
  // Plays `url` (ffmpeg retries nothing: start it once the publisher is on).
  StreamViewer(const std::string& url, int width, int height);
  ~StreamViewer();
  StreamViewer(const StreamViewer&) = delete;
  StreamViewer& operator=(const StreamViewer&) = delete;

  // The first picture that arrives at or after `from`, waiting until `limit`.
  std::optional<Picture> picture_after(Clock::time_point from, std::chrono::milliseconds limit);
  std::uint64_t pictures() const;
  // The colour at the centre of every picture so far, with when it arrived.
  struct Centre {
    Clock::time_point arrived;
    Rgb colour;
  };
  std::vector<Centre> centres() const;
  // Whether the viewer still plays (the stream has not ended for it).
  bool playing() const;

 private:
  void read_all();

  int width_, height_;
  int pid_ = -1;
  int out_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  Picture latest_;
  Clock::time_point latest_at_{};
  std::uint64_t count_ = 0;
  std::vector<Centre> centres_;
  bool ended_ = false;
  std::thread reader_;
};

// Counts the pictures of a live stream as a viewer gets them, without
// decoding them: ffmpeg copies the stream to nowhere and its progress file
// says how many came.
class CountingViewer {
 public:
  explicit CountingViewer(const std::string& url);
  ~CountingViewer();
  CountingViewer(const CountingViewer&) = delete;
  CountingViewer& operator=(const CountingViewer&) = delete;
  // The pictures so far (the count is about a quarter second old).
  long frames() const;
  // The viewer's ffmpeg, or -1 when it did not start.
  int pid() const { return pid_; }

 private:
  TempDir dir_;
  std::string progress_;
  int pid_ = -1;
};

// The picture shows `want` around the point at fractions (fx, fy) of its size.
bool shows(const Picture& picture, double fx, double fy, Rgb want, int tolerance = 60);

}  // namespace orvex::test
