// Ingests for tests that take the TCP connection on a loopback port and then
// do not speak RTMP: a mute one that never says a word, and one that answers
// the handshake with garbage. Each keeps every connection until it goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

namespace orvex::test {

class FakeIngest {
 public:
  enum class Manner { mute, garbage };
  explicit FakeIngest(Manner manner);
  ~FakeIngest();
  FakeIngest(const FakeIngest&) = delete;
  FakeIngest& operator=(const FakeIngest&) = delete;

  bool running() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  // Connections taken so far, and those still open.
  int connections() const { return taken_->load(); }
  int open_connections() const { return open_->load(); }

 private:
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> taken_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> open_ = std::make_shared<std::atomic<int>>(0);
  std::thread thread_;
};

}  // namespace orvex::test
