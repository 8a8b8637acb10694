// A TCP relay on loopback for tests, in front of a server on another
// loopback port: it can be paused, and then takes nothing more from its
// clients (a stalling or a no longer reading server, as the client sees it).
// Its receive window is small, so what a paused relay has taken stays small.
// It can also stand in for an ingest that takes a publish and lets it go: a
// connection is closed a while after it carried some bytes from its client,
// or at once (the ingest is there but takes no publish). What it relays may
// be shown to a tap, on the relay's thread, as it goes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace orvex::test {

class TcpProxy {
 public:
  // The relayed bytes of the `connection`th connection taken (from 0), from
  // its client or from the server.
  using Tap = std::function<void(int connection, bool from_client, const char* bytes, std::size_t size)>;
  explicit TcpProxy(std::uint16_t target_port, Tap tap = {});
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  std::uint16_t port() const { return port_; }
  void pause() { paused_->store(true); }
  void resume() { paused_->store(false); }
  // Each connection is closed `delay` after its client has sent `bytes`
  // (past the handshake and the publish, into the stream).
  void cut_each_connection(std::size_t bytes, std::chrono::milliseconds delay) {
    cut_delay_ms_->store(delay.count());
    cut_bytes_->store(bytes);
  }
  // New connections are closed at once; the ones open go on.
  void close_new_connections() { close_new_->store(true); }
  // Connections taken so far.
  int connections() const { return taken_->load(); }

 private:
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::shared_ptr<std::atomic<bool>> paused_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::size_t>> cut_bytes_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<std::atomic<long long>> cut_delay_ms_ = std::make_shared<std::atomic<long long>>(0);
  std::shared_ptr<std::atomic<bool>> close_new_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> taken_ = std::make_shared<std::atomic<int>>(0);
  std::thread thread_;
};

}  // namespace orvex::test
