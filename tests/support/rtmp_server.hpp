// An RTMP server on loopback for tests: nginx with the rtmp module, its own
// configuration in a temporary folder and a free port; stopped with the object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "support/support.hpp"

namespace orvex::test {

class RtmpServer {
 public:
  // `directives` go into its server block (for example "ping 20ms;", or one
  // more application that takes live streams).
  explicit RtmpServer(std::string directives = {});
  ~RtmpServer();
  RtmpServer(const RtmpServer&) = delete;
  RtmpServer& operator=(const RtmpServer&) = delete;

  // False when nginx or its rtmp module is missing or it did not come up.
  bool running() const { return pid_ > 0; }
  std::uint16_t port() const { return port_; }
  // "rtmp://127.0.0.1:<port>/live": the application that takes live streams.
  std::string live_url() const;
  // The server's log, at the info level: one line per publish and per client.
  std::string error_log() const;
  // The publishes the server has accepted so far (of the stream `name` alone, when given).
  std::size_t publish_count(const std::string& name = {}) const;
  // The server dies at once (SIGKILL), as a crashed ingest: its connections
  // are gone and its port refuses.
  void kill();
  // Starts it again on the same port, its log going on; false when it did not come up.
  bool start_again();
  // The server stops (SIGSTOP) and goes on (SIGCONT), as a hung ingest: its
  // connections stay open and its kernel takes what fits its buffers.
  void pause();
  void resume();

 private:
  // Starts nginx on port_ and waits until it listens.
  bool launch();
  TempDir dir_;
  std::string directives_;
  int pid_ = -1;
  bool paused_ = false;
  std::uint16_t port_ = 0;
};

// Runs ffprobe on a live stream with `-show_entries entries -of json`, its
// answer in `out`; tries up to five times a second apart, since a publisher
// needs a moment to connect and the server starts a new viewer only at the
// next key frame (libx264 writes one every 250 frames). Returns ffprobe's
// exit status of the last try.
int probe_live_stream(const std::string& url, const std::string& entries, std::string* out);

// A port that was free on 127.0.0.1 a moment ago.
std::uint16_t free_loopback_port();

}  // namespace orvex::test

// In a test body or SetUp: skips the test when the RtmpServer `server` does
// not run here (nginx or its rtmp module missing).
#define ORVEX_SKIP_WITHOUT_RTMP_SERVER(server) \
  if (!(server).running()) GTEST_SKIP() << "nginx with the rtmp module is not available"
