// A viewer of a live stream for tests that notes when each packet arrives:
// libavformat reading the stream from the ingest on a thread of its own,
// keeping each packet's kind, timestamp and arrival time, so that a test can
// find the largest step between consecutive timestamps and the longest wait
// for the next packet.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvex::test {

class ArrivalReader {
 public:
  using Clock = std::chrono::steady_clock;
  struct Packet {
    bool video = false;  // else sound
    long long dts_ms = 0;
    bool key = false;
    Clock::time_point arrived;
  };
  // The largest timestamp step and arrival wait of one kind of packet, over
  // the packets that arrived within a span, and where each was.
  struct Figures {
    long long step_ms = 0;
    long long step_at_ms = 0;  // the timestamp after the step
    long long wait_ms = 0;
    long long wait_at_ms = 0;
    std::size_t packets = 0;
    bool back = false;  // a timestamp went back or stood still
  };

  // Connects to `url` and reads until destroyed.
  explicit ArrivalReader(std::string url);
  ~ArrivalReader();
  ArrivalReader(const ArrivalReader&) = delete;
  ArrivalReader& operator=(const ArrivalReader&) = delete;

  std::vector<Packet> packets() const;
  std::size_t count() const;
  // Still reading: the stream has not ended for it.
  bool reading() const { return !ended_.load(); }
  // Over the packets of a kind that arrived in [from, to].
  Figures figures(bool video, Clock::time_point from, Clock::time_point to) const;

 private:
  void run();

  std::string url_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  mutable std::mutex mutex_;
  std::vector<Packet> packets_;
  std::thread thread_;
};

// A viewer that joins `url` now gets a picture and a sound packet within `limit`.
::testing::AssertionResult viewer_gets_picture_and_sound(const std::string& url, std::chrono::milliseconds limit);

}  // namespace orvex::test
