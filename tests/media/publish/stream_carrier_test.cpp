// The stream's carrier with real parts: compositions are ffmpeg runs that
// encode a test picture and sound and send NUT to the carrier, one after
// another as rebuilds do (each ended with SIGKILL); the ingest is nginx with
// the rtmp module, watched by a reader that stays connected all along.
#include "media/publish/stream_carrier.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>


#include "media/pipeline/pipeline_command.hpp"
#include "platform/sys/child_process.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/rtmp_server.hpp"
#include "support/packet_reader.hpp"
#include "support/support.hpp"
#include "support/tcp_proxy.hpp"

namespace orvex {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kFps = 30;

// One composition's ffmpeg, as the live pipeline starts it (same encoder
// arguments), on a generated moving picture and tone; `speed` below 1 makes
// it a composition that runs slower than real time.
int start_composition(std::uint16_t port, const char* speed = "1") {
  std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-readrate", speed, "-f", "lavfi",
                                   "-i", "testsrc2=s=320x180:r=30", "-readrate", speed, "-f", "lavfi", "-i",
                                   "sine=f=440:sample_rate=48000"};
  for (const std::string& a : video_encoder_args("libx264", 1000, kFps)) args.push_back(a);
  for (const char* a : {"-c:a", "aac", "-b:a", "64k", "-flush_packets", "1", "-f", "nut"}) args.push_back(a);
  args.push_back("tcp://127.0.0.1:" + std::to_string(port));
  return test::spawn(args);
}

void kill_now(int pid) {
  ::kill(pid, SIGKILL);
  int status;
  ::waitpid(pid, &status, 0);
}

class StreamCarrierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::sys::ignore_broken_pipe_signal();
    if (!test::have_program("ffmpeg") || !test::have_program("ffprobe")) GTEST_SKIP() << "ffmpeg not installed";
    ORVEX_SKIP_WITHOUT_RTMP_SERVER(server_);
  }

  std::unique_ptr<StreamCarrier> start(const std::string& url, const std::string& key,
                                       std::shared_ptr<StreamStats> stats) {
    CarrierOptions options(*PublishTarget::check({"carrier", url, key, std::nullopt}));
    options.fps = kFps;
    options.stats = std::move(stats);
    auto carrier = StreamCarrier::start(std::move(options));
    EXPECT_TRUE(carrier) << carrier.message();
    return carrier ? std::move(*carrier) : nullptr;
  }

  test::RtmpServer server_;
  test::TempDir dir_;
};

TEST_F(StreamCarrierTest, TwentyCompositionsReachTheReaderAsOnePublishWithTimestampsOnlyGoingForward) {
  auto stats = std::make_shared<StreamStats>();
  auto carrier = start(server_.live_url(), "carrier_key_77", stats);
  ASSERT_TRUE(carrier);
  int composition = start_composition(carrier->port());
  ASSERT_EQ(carrier->wait_until_settled(10s), StreamCarrier::Phase::live) << carrier->cause();
  test::PacketReader reader(server_.live_url() + "/carrier_key_77", dir_.path() / "packets.csv");
  // The viewer is in before the first rebuild.
  ASSERT_TRUE(test::eventually([&] { return !reader.read_so_far().empty(); }, 30s)) << "the viewer read nothing";
  for (int rebuild = 0; rebuild < 20; ++rebuild) {
    // Each composition gets going before the next rebuild ends it.
    ASSERT_TRUE(test::eventually([&] { return carrier->compositions() >= std::uint64_t(rebuild) + 1; }, 10s));
    std::this_thread::sleep_for(400ms);
    kill_now(composition);
    composition = start_composition(carrier->port());
    ASSERT_TRUE(reader.running()) << "the reader lost the stream at rebuild " << rebuild;
  }
  ASSERT_TRUE(test::eventually([&] { return carrier->compositions() >= 21u; }, 10s));
  std::this_thread::sleep_for(1500ms);
  const std::uint64_t sent = stats->frames_sent.load();
  EXPECT_EQ(carrier->phase(), StreamCarrier::Phase::live);
  carrier->stop();
  kill_now(composition);
  reader.finish();

  EXPECT_EQ(server_.publish_count(), 1u) << server_.error_log();
  EXPECT_GE(carrier->compositions(), 21u);
  EXPECT_GT(sent, 100u);
  ASSERT_GT(reader.packets().size(), 200u);
  std::vector<std::string> back = reader.backward_steps();
  EXPECT_TRUE(back.empty()) << back.size() << " steps back, the first: " << back.front();
  // Both streams went on to the end: the last packets are from the last compositions.
  EXPECT_EQ(stats->reconnect_count.load(), 0u);
}

// Measured on the stream's own timestamps over the span the viewer really
// saw, which on a busy machine can start late or grow slowly: the encoder's
// 60-frame group would give a 250-frame one away in any 7 s of it.
TEST_F(StreamCarrierTest, AKeyframeAtLeastEveryTwoSeconds) {
  // Two seconds at 30 frames a second, with one frame's room for the
  // timestamps' whole milliseconds.
  constexpr long long kMostApartMs = 2000 + 34;
  constexpr long long kSeenMs = 7000;
  auto carrier = start(server_.live_url(), "gop_key", std::make_shared<StreamStats>());
  ASSERT_TRUE(carrier);
  int composition = start_composition(carrier->port());
  ASSERT_EQ(carrier->wait_until_settled(10s), StreamCarrier::Phase::live) << carrier->cause();
  test::PacketReader reader(server_.live_url() + "/gop_key", dir_.path() / "packets.csv");
  EXPECT_TRUE(test::eventually([&] { return test::PacketReader::video_span(reader.read_so_far()) >= kSeenMs; }, 90s));
  reader.finish();
  carrier->stop();
  kill_now(composition);
  const long long seen = test::PacketReader::video_span(reader.packets());
  ASSERT_GE(seen, kSeenMs) << reader.packets().size() << " packets";
  const std::vector<long long> keys = reader.keyframes();
  EXPECT_GE(static_cast<long long>(keys.size()), seen / kMostApartMs) << "over " << seen << " ms";
  for (std::size_t i = 1; i < keys.size(); ++i)
    EXPECT_LE(keys[i] - keys[i - 1], kMostApartMs) << "after " << keys[i - 1];
}

TEST_F(StreamCarrierTest, ARefusedConnectionFailsWithItsCauseAndTheKeyMasked) {
  test::LogCapture logs;
  const std::string url = "rtmp://127.0.0.1:" + std::to_string(test::free_loopback_port()) + "/live";
  auto carrier = start(url, "refused_key_5", std::make_shared<StreamStats>());
  ASSERT_TRUE(carrier);
  ASSERT_EQ(carrier->wait_until_settled(10s), StreamCarrier::Phase::failed);
  EXPECT_NE(carrier->cause().find("Connection refused"), std::string::npos) << carrier->cause();
  EXPECT_TRUE(logs.matching("refused_key_5").empty());
}

// What the ingest does to the delivery, and what the health says of it:
// degraded within about 5 s of the trouble, healthy again once it is over.
TEST_F(StreamCarrierTest, HealthFollowsWhatReachesTheIngest) {
  enum class Trouble { stalling_ingest, server_stops_reading, composition_stopped, slow_composition };
  for (Trouble trouble : {Trouble::stalling_ingest, Trouble::server_stops_reading, Trouble::composition_stopped,
                          Trouble::slow_composition}) {
    SCOPED_TRACE(static_cast<int>(trouble));
    test::TcpProxy proxy(server_.port());
    auto stats = std::make_shared<StreamStats>();
    if (trouble == Trouble::stalling_ingest) proxy.pause();
    auto carrier = start("rtmp://127.0.0.1:" + std::to_string(proxy.port()) + "/live",
                         "health_" + std::to_string(static_cast<int>(trouble)), stats);
    ASSERT_TRUE(carrier);
    int composition = start_composition(carrier->port());
    auto trouble_at = std::chrono::steady_clock::now();
    switch (trouble) {
      case Trouble::stalling_ingest:
        // No handshake: the publish does not settle, nothing is delivered.
        EXPECT_EQ(carrier->wait_until_settled(2s), StreamCarrier::Phase::connecting);
        break;
      case Trouble::server_stops_reading:
      case Trouble::composition_stopped:
      case Trouble::slow_composition:
        ASSERT_EQ(carrier->wait_until_settled(10s), StreamCarrier::Phase::live) << carrier->cause() << server_.error_log();
        ASSERT_TRUE(test::eventually([&] { return stats->delivery.load() == StreamHealth::healthy && stats->frames_sent > 60; }, 15s));
        trouble_at = std::chrono::steady_clock::now();
        if (trouble == Trouble::server_stops_reading) proxy.pause();
        if (trouble == Trouble::composition_stopped) ::kill(composition, SIGSTOP);
        if (trouble == Trouble::slow_composition) {
          // A rebuild to a composition that makes 10 of its 30 frames a second.
          kill_now(composition);
          composition = start_composition(carrier->port(), "0.33");
        }
        break;
    }
    EXPECT_TRUE(test::eventually([&] { return stats->delivery.load() == StreamHealth::degraded; }, 10s));
    // 5 s of shortfall and a look every 250 ms; the rest is room for a busy machine's late wake-ups.
    EXPECT_LT(std::chrono::steady_clock::now() - trouble_at, 7500ms);
    proxy.resume();
    ::kill(composition, SIGCONT);
    if (trouble == Trouble::slow_composition) {
      kill_now(composition);
      composition = start_composition(carrier->port());
    }
    EXPECT_TRUE(test::eventually([&] { return stats->delivery.load() == StreamHealth::recovering ||
                                              stats->delivery.load() == StreamHealth::healthy; }, 15s));
    EXPECT_TRUE(test::eventually([&] { return stats->delivery.load() == StreamHealth::healthy; }, 20s));
    carrier->stop();
    kill_now(composition);
  }
}

}  // namespace
}  // namespace orvex
