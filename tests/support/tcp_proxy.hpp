// A TCP relay on loopback for tests, in front of a server on another
// loopback port: it can be paused, and then takes nothing more from its
// clients (a stalling or a no longer reading server, as the client sees it).
// Its receive window is small, so what a paused relay has taken stays small.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

namespace orvex::test {

class TcpProxy {
 public:
  explicit TcpProxy(std::uint16_t target_port);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  std::uint16_t port() const { return port_; }
  void pause() { paused_->store(true); }
  void resume() { paused_->store(false); }

 private:
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::shared_ptr<std::atomic<bool>> paused_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

}  // namespace orvex::test
