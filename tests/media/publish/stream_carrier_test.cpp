// The stream's carrier with real parts: compositions are ffmpeg runs that
// encode a test picture and sound and write NUT into the pipe the carrier
// opened for each, one after another as rebuilds do (each ended with SIGKILL,
// the next started beside it); the ingest is nginx with the rtmp module,
// watched by a reader that stays connected all along.
#include "media/publish/stream_carrier.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "media/pipeline/pipeline_command.hpp"
#include "platform/sys/child_process.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/rtmp_chunks.hpp"
#include "support/rtmp_server.hpp"
#include "support/arrival_reader.hpp"
#include "support/packet_reader.hpp"
#include "support/stream_viewer.hpp"
#include "support/support.hpp"
#include "support/tcp_proxy.hpp"
#include "support/live_ffmpeg.hpp"

namespace orvex {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kFps = 30;

// One composition's ffmpeg, as the live pipeline starts it (same encoder
// arguments and output), on a generated moving picture (or `picture`, a
// lavfi source at 30 a second) and tone; `speed` below 1 makes it a
// composition that runs slower than real time. It may go on air from its
// picture `first_on_air` on. Answers its process id and the composition's
// number.
std::pair<int, std::uint64_t> start_composition(StreamCarrier& carrier, const char* speed = "1",
                                                const std::string& picture = "testsrc2=s=320x180:r=30",
                                                std::uint32_t first_on_air = 0) {
  auto inlet = carrier.open_composition(first_on_air);
  EXPECT_TRUE(inlet) << inlet.message();
  if (!inlet) return {-1, 0};
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-readrate", speed, "-f", "lavfi",
                                   "-i", picture, "-readrate", speed, "-f", "lavfi", "-i",
                                   "sine=f=440:sample_rate=48000"};
  for (const std::string& a : video_encoder_args("libx264", 1000, kFps)) args.push_back(a);
  args.insert(args.end(), {"-force_key_frames", "expr:eq(n," + std::to_string(kFirstCurrentPicture) + ")"});
  for (const char* a : {"-c:a", "aac", "-b:a", "64k", "-flush_packets", "1", "-f", "nut", "pipe:3"}) args.push_back(a);
  platform::sys::StdioSetup stdio{platform::sys::Stdio::null, platform::sys::Stdio::null, platform::sys::Stdio::inherit};
  stdio.passed = {inlet->write_end.get()};
  auto child = platform::sys::ChildProcess::start("ffmpeg", args, stdio);
  EXPECT_TRUE(child) << child.message();
  // Left running when the handle goes; the test ends it by its id.
  return {child ? child->id() : -1, inlet->number};
}
void kill_now(int pid) {
  ::kill(pid, SIGKILL);
  int status;
  ::waitpid(pid, &status, 0);
}

class StreamCarrierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEX_SKIP_WITHOUT_FFMPEG(test::FfmpegUse::with_ffprobe);
    ORVEX_SKIP_WITHOUT_RTMP_SERVER(server_);
  }

  // `connect_at_once`: the publish is opened before any picture is there.
  std::unique_ptr<StreamCarrier> start(const std::string& url, const std::string& key,
                                       std::shared_ptr<StreamStats> stats, bool connect_at_once = false) {
    CarrierOptions options(*PublishTarget::check({"carrier", url, key, std::nullopt}));
    options.fps = kFps;
    options.stats = std::move(stats);
    options.connect_at_once = connect_at_once;
    auto carrier = StreamCarrier::start(std::move(options));
    EXPECT_TRUE(carrier) << carrier.message();
    return carrier ? std::move(*carrier) : nullptr;
  }

  test::RtmpServer server_;
  test::TempDir dir_;
};

// Twenty change-overs as the pipeline makes them: the next composition
// starts beside the running one, goes on air at its first keyframe, and only
// then is the old one ended. The viewer sees one stream: no timestamp step
// over 100 ms and no long wait for a packet, in picture and sound.
TEST_F(StreamCarrierTest, TwentyChangeOversReachTheReaderAsOneStreamWithoutAHole) {
  auto stats = std::make_shared<StreamStats>();
  auto carrier = start(server_.live_url(), "carrier_key_77", stats);
  ASSERT_TRUE(carrier);
  auto [composition, number] = start_composition(*carrier);
  ASSERT_EQ(carrier->wait_until_settled(10s), StreamCarrier::Phase::live) << carrier->cause();
  test::ArrivalReader reader(server_.live_url() + "/carrier_key_77");
  // The viewer is in before the first change, past the burst the ingest
  // sends a new viewer; a stretch without changes shows what waits the
  // machine's load alone makes.
  ASSERT_TRUE(test::eventually([&] { return reader.count() > 30; }, 30s)) << "the viewer read nothing";
  std::this_thread::sleep_for(2s);
  const auto quiet_from = test::ArrivalReader::Clock::now();
  std::this_thread::sleep_for(5s);
  const auto from = test::ArrivalReader::Clock::now();
  for (int change = 0; change < 20; ++change) {
    auto [next, next_number] = start_composition(*carrier);
    ASSERT_TRUE(carrier->wait_on_air(next_number, 15s)) << "change " << change;
    EXPECT_TRUE(carrier->on_air(number));  // an older one counts as had
    kill_now(composition);
    composition = next;
    number = next_number;
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(reader.reading()) << "the reader lost the stream at change " << change;
  }
  std::this_thread::sleep_for(1500ms);
  const auto to = test::ArrivalReader::Clock::now();
  EXPECT_EQ(carrier->phase(), StreamCarrier::Phase::live);
  EXPECT_EQ(carrier->compositions(), 21u);
  carrier->stop();
  kill_now(composition);

  EXPECT_EQ(server_.publish_count(), 1u) << server_.error_log();
  EXPECT_EQ(stats->reconnect_count.load(), 0u);
  for (bool video : {true, false}) {
    SCOPED_TRACE(video ? "picture" : "sound");
    const test::ArrivalReader::Figures f = reader.figures(video, from, to);
    const test::ArrivalReader::Figures quiet = reader.figures(video, quiet_from, from);
    std::cout << "[ figures ] " << (video ? "picture" : "sound") << ": largest step " << f.step_ms << " ms (at "
              << f.step_at_ms << "), longest wait " << f.wait_ms << " ms (at " << f.wait_at_ms << "), " << f.packets
              << " packets; without changes: longest wait " << quiet.wait_ms << " ms\n";
    EXPECT_GT(f.packets, 200u);
    EXPECT_FALSE(f.back);
    // Timestamps are the stream's own: a hole at a change shows as a step
    // whatever the load.
    EXPECT_LE(f.step_ms, 100);
    // Waits are the machine's too (see the live test of every change kind):
    // 300 ms on a quiet machine, a second beside other work.
    EXPECT_LE(f.wait_ms, std::max<long long>(1000, 300 + quiet.wait_ms));
  }
}

// A composition's first pictures may show its sources as they were while
// its ffmpeg started: those before the picture named never reach the
// viewer, the composition goes on air at the keyframe made there. The
// pictures before it are red, the others blue; without a picture named, the
// red ones are seen.
TEST_F(StreamCarrierTest, ANewCompositionGoesOnAirNoEarlierThanThePictureNamed) {
  const std::string red_first = "color=c=blue:s=64x36:r=30,drawbox=c=red:t=fill:enable='lt(n," +
                                std::to_string(kFirstCurrentPicture) + ")'";
  for (const std::uint32_t first_on_air : {0u, kFirstCurrentPicture}) {
    SCOPED_TRACE(first_on_air);
    const std::string key = "first_on_air_" + std::to_string(first_on_air);
    auto carrier = start(server_.live_url(), key, std::make_shared<StreamStats>());
    ASSERT_TRUE(carrier);
    const int running = start_composition(*carrier, "1", "color=c=green:s=64x36:r=30").first;
    ASSERT_EQ(carrier->wait_until_settled(10s), StreamCarrier::Phase::live) << carrier->cause();
    test::StreamViewer viewer(server_.live_url() + "/" + key, 16, 9);
    ASSERT_TRUE(test::eventually([&] { return viewer.pictures() > 15; }, 30s)) << "the viewer got nothing";
    auto [next, next_number] = start_composition(*carrier, "1", red_first, first_on_air);
    ASSERT_TRUE(carrier->wait_on_air(next_number, 15s));
    kill_now(running);
    const std::uint64_t seen = viewer.pictures();
    EXPECT_TRUE(test::eventually([&] { return viewer.pictures() > seen + 15; }, 15s));
    carrier->stop();
    kill_now(next);
    int red = 0, blue = 0;
    for (const test::StreamViewer::Centre& c : viewer.centres()) {
      red += test::near(c.colour, {255, 0, 0}, 80);
      blue += test::near(c.colour, {0, 0, 255}, 80);
    }
    EXPECT_GT(blue, 0);
    if (first_on_air == 0)
      EXPECT_GT(red, 0) << "the viewer missed the first pictures: the test shows nothing";
    else
      EXPECT_EQ(red, 0) << "a picture from before the one named went on air";
  }
}

// A stream that fell behind real time (its composition makes half its
// pictures a second), then a gap (the composition on air ends before the
// next one starts): the next picture follows the last one by the gap's own
// length, not by the backlog against the wall clock, which the carrier
// tells as the stream's lag behind real time and keeps through the gap.
TEST_F(StreamCarrierTest, AfterAGapTheTimelineGoesOnByTheGapNotByTheBacklog) {
  auto stats = std::make_shared<StreamStats>();
  auto carrier = start(server_.live_url(), "gap_key", stats);
  ASSERT_TRUE(carrier);
  auto [slow, slow_number] = start_composition(*carrier, "0.5");
  ASSERT_EQ(carrier->wait_until_settled(15s), StreamCarrier::Phase::live) << carrier->cause();
  test::ArrivalReader reader(server_.live_url() + "/gap_key");
  ASSERT_TRUE(test::eventually([&] { return reader.count() > 30; }, 30s)) << "the viewer read nothing";
  EXPECT_TRUE(test::eventually([&] { return carrier->behind_real_time() >= 2500ms; }, 20s))
      << carrier->behind_real_time().count() << " ms";
  const auto behind = carrier->behind_real_time();

  // From a while before the gap: its last picture may have just arrived.
  const auto from = test::ArrivalReader::Clock::now() - 1s;
  kill_now(slow);
  const auto gap_from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1500ms);
  auto [next, next_number] = start_composition(*carrier);
  ASSERT_TRUE(carrier->wait_on_air(next_number, 15s));
  const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - gap_from);
  std::this_thread::sleep_for(2s);
  const auto to = test::ArrivalReader::Clock::now();
  const auto behind_after = carrier->behind_real_time();
  carrier->stop();
  kill_now(next);

  const test::ArrivalReader::Figures f = reader.figures(true, from, to);
  std::cout << "[ figures ] behind real time " << behind.count() << " ms before the gap, " << behind_after.count()
            << " ms after; gap " << gap.count() << " ms, largest step " << f.step_ms << " ms (at " << f.step_at_ms
            << ")\n";
  EXPECT_FALSE(f.back);
  // The gap itself shows (the last picture stood for it), the backlog does not.
  EXPECT_GE(f.step_ms, 1400);
  EXPECT_LE(f.step_ms, gap.count() + 300);
  // Nothing of the lag was made up by a jump; the new composition, in real
  // time, adds none.
  EXPECT_GE(behind_after, behind - 500ms);
  EXPECT_LE(behind_after, behind + 1500ms);
  EXPECT_EQ(server_.publish_count(), 1u) << server_.error_log();
}

// A target change while live: a refused ingest is answered and the running
// publish goes on; an accepting one takes the stream at the next keyframe.
TEST_F(StreamCarrierTest, ATargetChangeConnectsTheNewIngestBeforeLettingTheRunningOneGo) {
  test::LogCapture logs;
  auto stats = std::make_shared<StreamStats>();
  auto carrier = start(server_.live_url(), "first_key", stats);
  ASSERT_TRUE(carrier);
  const int composition = start_composition(*carrier).first;
  ASSERT_EQ(carrier->wait_until_settled(10s), StreamCarrier::Phase::live) << carrier->cause();
  test::ArrivalReader first(server_.live_url() + "/first_key");
  ASSERT_TRUE(test::eventually([&] { return first.count() > 30; }, 30s));

  const std::string refused = "rtmp://127.0.0.1:" + std::to_string(test::free_loopback_port()) + "/live";
  auto failed = carrier->change_target(*PublishTarget::check({"x", refused, "refused_key_9", std::nullopt}), 5s);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.message().find("Connection refused"), std::string::npos) << failed.message();
  const std::size_t seen = first.count();
  EXPECT_TRUE(test::eventually([&] { return first.count() > seen + 60; }, 15s)) << "the running publish stopped";
  EXPECT_EQ(carrier->phase(), StreamCarrier::Phase::live);

  test::RtmpServer second;
  ASSERT_TRUE(second.running());
  auto moved = carrier->change_target(*PublishTarget::check({"y", second.live_url(), "second_key", std::nullopt}), 10s);
  ASSERT_TRUE(moved) << moved.message();
  test::ArrivalReader next(second.live_url() + "/second_key");
  EXPECT_TRUE(test::eventually([&] { return next.count() > 60; }, 20s)) << second.error_log();
  // The old publish was let go: its viewer gets nothing more (the ingest
  // keeps a viewer waiting for a publisher that may come back).
  const std::size_t left = first.count();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(first.count(), left) << "the old publish goes on";
  carrier->stop();
  kill_now(composition);
  EXPECT_EQ(server_.publish_count(), 1u);
  EXPECT_EQ(second.publish_count(), 1u);
  EXPECT_EQ(stats->reconnect_count.load(), 0u);
  EXPECT_TRUE(logs.matching("refused_key_9").empty());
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
  int composition = start_composition(*carrier).first;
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
  // Nothing is published before there is a picture to send.
  EXPECT_EQ(carrier->wait_until_settled(1s), StreamCarrier::Phase::connecting);
  const int composition = start_composition(*carrier).first;
  ASSERT_EQ(carrier->wait_until_settled(10s), StreamCarrier::Phase::failed);
  kill_now(composition);
  EXPECT_NE(carrier->cause().find("Connection refused"), std::string::npos) << carrier->cause();
  EXPECT_TRUE(logs.matching("refused_key_5").empty());
}

::testing::AssertionResult viewer_gets_pictures_and_sound(const std::string& url) {
  return test::viewer_gets_picture_and_sound(url, 10s);
}

// After changes of composition (the sound's timeline then runs apart from
// the picture's), the ingest dies and comes back five times and the stream
// moves to three new names: each return and each move is one new publish,
// its connection holds (no loss after it, no packet refused), and a new
// viewer gets pictures and sound.
TEST_F(StreamCarrierTest, EachReturnOfTheIngestAndEachMoveIsOnePublish) {
  test::LogCapture logs;
  auto stats = std::make_shared<StreamStats>();
  auto carrier = start(server_.live_url(), "returns_key", stats);
  ASSERT_TRUE(carrier);
  auto [composition, number] = start_composition(*carrier);
  ASSERT_EQ(carrier->wait_until_settled(10s), StreamCarrier::Phase::live) << carrier->cause();
  for (int change = 0; change < 6; ++change) {
    auto [next, next_number] = start_composition(*carrier);
    ASSERT_TRUE(carrier->wait_on_air(next_number, 15s)) << "change " << change;
    std::this_thread::sleep_for(300ms);
    kill_now(composition);
    composition = next;
  }
  ASSERT_TRUE(viewer_gets_pictures_and_sound(server_.live_url() + "/returns_key"));
  EXPECT_EQ(server_.publish_count("returns_key"), 1u);

  for (int ret = 1; ret <= 5; ++ret) {
    SCOPED_TRACE("return " + std::to_string(ret));
    server_.kill();
    ASSERT_TRUE(test::eventually([&] { return stats->ingest_reconnecting.load(); }, 10s)) << "the loss went unseen";
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(server_.start_again());
    ASSERT_TRUE(test::eventually([&] { return stats->reconnect_count.load() == static_cast<std::uint64_t>(ret); }, 20s));
    EXPECT_FALSE(stats->ingest_reconnecting.load());
    EXPECT_TRUE(viewer_gets_pictures_and_sound(server_.live_url() + "/returns_key"));
    // The connection made again holds well past the span a loss right after it would take.
    std::this_thread::sleep_for(6s);
    // One publish more in the server's log (it goes on across its starts).
    EXPECT_EQ(server_.publish_count("returns_key"), static_cast<std::size_t>(ret + 1)) << server_.error_log();
    EXPECT_EQ(carrier->phase(), StreamCarrier::Phase::live);
  }
  for (int move = 1; move <= 3; ++move) {
    const std::string name = "moved_key_" + std::to_string(move);
    SCOPED_TRACE(name);
    auto moved = carrier->change_target(*PublishTarget::check({"m", server_.live_url(), name, std::nullopt}), 10s);
    ASSERT_TRUE(moved) << moved.message();
    EXPECT_TRUE(viewer_gets_pictures_and_sound(server_.live_url() + "/" + name));
    std::this_thread::sleep_for(6s);
    EXPECT_EQ(server_.publish_count(name), 1u) << server_.error_log();
  }
  carrier->stop();
  kill_now(composition);
  EXPECT_EQ(logs.matching("connection lost").size(), 5u) << "a loss after a reconnect or a move";
  EXPECT_TRUE(logs.matching("muxer refused").empty()) << logs.matching("muxer refused").front();
  EXPECT_EQ(stats->reconnect_count.load(), 5u);
  // The outages' drops (and those of each new connection's wait for a
  // keyframe) are the stream's, not the connection's that carries it now.
  const std::uint64_t dropped = stats->dropped_frames.load();
  EXPECT_LE(dropped - stats->dropped_before_connection.load(), 5u) << dropped << " dropped in all";
  std::cout << "[ figures ] publishes: returns_key " << server_.publish_count("returns_key") << " (1 + 5 returns), moves "
            << server_.publish_count("moved_key_1") << "/" << server_.publish_count("moved_key_2") << "/"
            << server_.publish_count("moved_key_3") << "; connections that had sound from before their first picture: "
            << logs.matching("before this connection's first picture").size() << "\n";
  for (const std::string& line : logs.matching("before this connection's first picture")) std::cout << "  " << line << "\n";
}

// Each way the ingest can end a live stream ends it with its cause: gone for
// good, there but no longer taking the publish, or letting each connection
// go right after it was made again.
TEST_F(StreamCarrierTest, AnIngestThatEndsTheStreamEndsItWithItsCause) {
  struct Case {
    const char* what;
    StreamEndCause cause;
  };
  for (const Case& c : {Case{"gone", StreamEndCause::ingest_unreachable}, Case{"refuses", StreamEndCause::ingest_closed},
                        Case{"cuts", StreamEndCause::connection_unstable}}) {
    SCOPED_TRACE(c.what);
    test::LogCapture logs;
    auto proxy = std::make_unique<test::TcpProxy>(server_.port());
    CarrierOptions options(*PublishTarget::check(
        {"e", "rtmp://127.0.0.1:" + std::to_string(proxy->port()) + "/live", std::string("end_") + c.what, std::nullopt}));
    options.fps = kFps;
    options.stats = std::make_shared<StreamStats>();
    options.reconnect_window = 4s;
    auto started = StreamCarrier::start(std::move(options));
    ASSERT_TRUE(started) << started.message();
    auto carrier = std::move(*started);
    const int composition = start_composition(*carrier).first;
    ASSERT_EQ(carrier->wait_until_settled(10s), StreamCarrier::Phase::live) << carrier->cause();
    ASSERT_TRUE(viewer_gets_pictures_and_sound(server_.live_url() + "/end_" + c.what));
    switch (c.cause) {
      case StreamEndCause::ingest_unreachable:
        proxy.reset();  // its port refuses from here on
        break;
      case StreamEndCause::ingest_closed:
        proxy->close_new_connections();
        proxy->cut_each_connection(1, 0ms);
        break;
      default:
        // Past the handshake and into the stream, then a second.
        proxy->cut_each_connection(4 * 1024, 1000ms);
        break;
    }
    ASSERT_TRUE(test::eventually([&] { return carrier->phase() == StreamCarrier::Phase::ended; }, 40s))
        << static_cast<int>(carrier->phase());
    const std::optional<StreamEnd> end = carrier->end();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->cause, c.cause) << end->message;
    EXPECT_TRUE(end->message.starts_with("The stream ended: ")) << end->message;
    EXPECT_EQ(end->message.back(), '.');
    EXPECT_TRUE(logs.matching(std::string("end_") + c.what).empty());
    carrier->stop();
    kill_now(composition);
  }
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
    int composition = start_composition(*carrier).first;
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
          composition = start_composition(*carrier, "0.33").first;
        }
        break;
    }
    EXPECT_TRUE(test::eventually([&] { return stats->delivery.load() == StreamHealth::degraded; }, 30s));
    // 5 s of shortfall and a look every 250 ms; the rest is room for a busy
    // machine, where the ingest's side may take its buffered bytes for a while
    // (19.5 s once, with the whole suite running beside it on 8 cores).
    EXPECT_LT(std::chrono::steady_clock::now() - trouble_at, 25s);
    // The pictures made tell the machine's pace from the delivery's: they
    // keep coming while only the ingest stops taking them.
    const auto made = [&] { return static_cast<double>(stats->composed_rate_centi.load()) / 100.0; };
    if (trouble == Trouble::server_stops_reading) {
      EXPECT_TRUE(test::eventually([&] { return made() > 20; }, 10s)) << made();
    } else if (trouble == Trouble::composition_stopped) {
      EXPECT_TRUE(test::eventually([&] { return made() == 0; }, 10s)) << made();
    } else if (trouble == Trouble::slow_composition) {
      EXPECT_TRUE(test::eventually([&] { return made() < 20; }, 10s)) << made();
    }
    proxy.resume();
    ::kill(composition, SIGCONT);
    if (trouble == Trouble::slow_composition) {
      kill_now(composition);
      composition = start_composition(*carrier).first;
    }
    EXPECT_TRUE(test::eventually([&] { return stats->delivery.load() == StreamHealth::recovering ||
                                              stats->delivery.load() == StreamHealth::healthy; }, 15s));
    EXPECT_TRUE(test::eventually([&] { return stats->delivery.load() == StreamHealth::healthy; }, 20s));
    carrier->stop();
    kill_now(composition);
  }
}

// The ingest lets the publish go after it took it and before the first
// picture (a publish opened before any composition, as the dry run's is):
// the loss is connected again like any other, and the stream goes on.
TEST_F(StreamCarrierTest, AConnectionLostBeforeItsFirstPictureIsMadeAgain) {
  test::LogCapture logs;
  test::TcpProxy proxy(server_.port());
  auto stats = std::make_shared<StreamStats>();
  auto carrier = start("rtmp://127.0.0.1:" + std::to_string(proxy.port()) + "/live", "early_loss", stats, true);
  ASSERT_TRUE(carrier);
  ASSERT_EQ(carrier->wait_until_settled(10s), StreamCarrier::Phase::live) << carrier->cause();
  proxy.cut_each_connection(1, 0ms);
  std::this_thread::sleep_for(500ms);  // the proxy looks every 50 ms
  proxy.cut_each_connection(0, 0ms);
  const int composition = start_composition(*carrier).first;
  ASSERT_TRUE(test::eventually([&] { return stats->reconnect_count.load() == 1; }, 20s))
      << static_cast<int>(carrier->phase()) << " " << carrier->cause();
  EXPECT_TRUE(viewer_gets_pictures_and_sound(server_.live_url() + "/early_loss"));
  EXPECT_EQ(carrier->phase(), StreamCarrier::Phase::live);
  carrier->stop();
  kill_now(composition);
  EXPECT_EQ(server_.publish_count("early_loss"), 2u) << server_.error_log();
  EXPECT_EQ(logs.matching("lost before a picture went out").size(), 1u);
}

// A machine too busy to keep up, stood in for by a composition at half the
// real rate, behind an ingest that lets each connection go 5.5 s after it
// began carrying: each connection lives long by the clock but carries little
// of the programme, and the stream ends as unstable after three reconnects.
TEST_F(StreamCarrierTest, AConnectionThatKeepsFailingEndsAsUnstableHoweverSlowlyItCarries) {
  test::LogCapture logs;
  test::TcpProxy proxy(server_.port());
  proxy.cut_each_connection(4 * 1024, 5500ms);
  auto stats = std::make_shared<StreamStats>();
  auto carrier = start("rtmp://127.0.0.1:" + std::to_string(proxy.port()) + "/live", "slow_flap", stats);
  ASSERT_TRUE(carrier);
  const auto began = std::chrono::steady_clock::now();
  const int composition = start_composition(*carrier, "0.5").first;
  ASSERT_EQ(carrier->wait_until_settled(10s), StreamCarrier::Phase::live) << carrier->cause();
  EXPECT_TRUE(test::eventually([&] { return carrier->phase() == StreamCarrier::Phase::ended; }, 60s))
      << proxy.connections() << " connections";
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  std::cout << "[ figures ] ended after " << took.count() << " ms, " << proxy.connections() << " connections, "
            << server_.publish_count("slow_flap") << " publishes\n";
  const std::optional<StreamEnd> end = carrier->end();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->cause, StreamEndCause::connection_unstable) << end->message;
  EXPECT_EQ(stats->reconnect_count.load(), 3u);
  EXPECT_EQ(server_.publish_count("slow_flap"), 4u) << server_.error_log();
  carrier->stop();
  kill_now(composition);
}

// The rate in the status is what the ingest gets a second of wall time: the
// pictures it acknowledged over the same span, within 10%, also for a
// composition that runs at half the real rate.
TEST_F(StreamCarrierTest, ThePictureRateIsWhatTheIngestGetsASecond) {
  for (const char* speed : {"1", "0.5"}) {
    SCOPED_TRACE(speed);
    auto stats = std::make_shared<StreamStats>();
    auto carrier = start(server_.live_url(), std::string("rate_") + (speed[1] ? "half" : "full"), stats);
    ASSERT_TRUE(carrier);
    const int composition = start_composition(*carrier, speed).first;
    ASSERT_EQ(carrier->wait_until_settled(10s), StreamCarrier::Phase::live) << carrier->cause();
    ASSERT_TRUE(test::eventually([&] { return stats->frames_sent.load() > 30; }, 20s));
    std::this_thread::sleep_for(3s);
    // Over 6 s, read as often as the page would. Each rate read covers the
    // 2 s before it, so the reads over [1 s, 7 s] are held against what was
    // acknowledged over [0 s, 6 s], the span they weigh most.
    using Clock = std::chrono::steady_clock;
    std::vector<std::pair<Clock::time_point, std::uint64_t>> acked;
    double rate_sum = 0;
    constexpr int kLooks = 28;
    constexpr int kLead = 4;  // 1 s at 250 ms
    for (int look = 0; look < kLooks; ++look) {
      acked.emplace_back(Clock::now(), stats->frames_sent.load());
      std::this_thread::sleep_for(250ms);
      if (look >= kLead - 1) rate_sum += static_cast<double>(stats->picture_rate_centi.load()) / 100.0;
    }
    const auto& [from, acked_from] = acked.front();
    const auto& [to, acked_to] = acked[kLooks - kLead];
    const double acked_rate = static_cast<double>(acked_to - acked_from) / std::chrono::duration<double>(to - from).count();
    const double rate = rate_sum / (kLooks - kLead + 1);
    std::cout << "[ figures ] speed " << speed << ": fps " << rate << ", the ingest acknowledged " << acked_rate
              << " a second\n";
    EXPECT_NEAR(rate, acked_rate, 0.1 * acked_rate);
    if (std::string(speed) == "0.5") {
      EXPECT_LT(rate, 0.75 * kFps) << "the rate of the timestamps, not of the time";
    }
    carrier->stop();
    kill_now(composition);
  }
}

// The ingest stops for 20 s and goes on: health leaves healthy within 10 s
// and is healthy again after, on the same connection; while it is stopped
// the rate falls to nothing and no more pictures count as sent (its kernel
// goes on taking them), and both go on after. A still picture: its small
// packets fill the stopped ingest's buffer slowly, and its window's edge
// creeps on by half of what its kernel takes (measured here).
TEST_F(StreamCarrierTest, AStoppedIngestIsNotHealthyAndIsAgainOnceItTakesTheStream) {
  test::RtmpServer& server = server_;
  auto stats = std::make_shared<StreamStats>();
  auto carrier = start(server.live_url(), "stopped_ingest", stats);
  ASSERT_TRUE(carrier);
  const int composition = start_composition(*carrier, "1", "color=c=green:s=320x180:r=30").first;
  ASSERT_EQ(carrier->wait_until_settled(10s), StreamCarrier::Phase::live) << carrier->cause();
  ASSERT_TRUE(test::eventually(
      [&] { return stats->delivery.load() == StreamHealth::healthy && stats->frames_sent.load() > 90; }, 20s));
  const std::uint64_t sent_before = stats->frames_sent.load();
  server.pause();
  const auto paused_at = std::chrono::steady_clock::now();
  // When the health leaves healthy and the rate falls below one a second.
  std::optional<std::chrono::milliseconds> left_after, rate_fell_after;
  test::eventually(
      [&] {
        const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - paused_at);
        if (!left_after && stats->delivery.load() != StreamHealth::healthy) left_after = since;
        if (!rate_fell_after && stats->picture_rate_centi.load() < 100) rate_fell_after = since;
        return left_after && rate_fell_after;
      },
      15s);
  const bool left = left_after.has_value(), rate_fell = rate_fell_after.has_value();
  // By then the pictures sent just before the stop are read; from there to
  // the end of the stop nothing more is.
  const std::uint64_t sent_once_stopped = stats->frames_sent.load();
  std::this_thread::sleep_for(20s - (std::chrono::steady_clock::now() - paused_at));
  const StreamHealth at_end = stats->delivery.load();
  const std::uint64_t sent_at_end = stats->frames_sent.load();
  server.resume();
  const auto resumed_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(test::eventually([&] { return stats->delivery.load() == StreamHealth::healthy; }, 30s));
  const auto back_after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - resumed_at);
  const double rate_after = static_cast<double>(stats->picture_rate_centi.load()) / 100.0;
  std::cout << "[ figures ] health left healthy " << left_after.value_or(-1ms).count()
            << " ms after the stop, healthy again " << back_after.count() << " ms after it went on; fps below 1 "
            << rate_fell_after.value_or(-1ms).count()
            << " ms after the stop; frames counted sent while stopped " << sent_at_end - sent_before << " ("
            << sent_at_end - sent_once_stopped << " after the rate fell), by the end "
            << stats->frames_sent.load() - sent_at_end << " more; fps then " << rate_after << "\n";
  EXPECT_TRUE(left) << "healthy while the ingest took nothing";
  EXPECT_LE(left_after.value_or(15s), 10s);
  EXPECT_NE(at_end, StreamHealth::healthy);
  EXPECT_TRUE(rate_fell) << "the rate counts what the stopped ingest's kernel took";
  EXPECT_LE(sent_at_end - sent_once_stopped, 3u) << "pictures counted as sent to a stopped ingest";
  // Healthy again: the rate is back (bar the read backlog's burst) and the
  // pictures count on.
  EXPECT_GE(rate_after, 0.9 * kFps);
  EXPECT_GT(stats->frames_sent.load(), sent_at_end + 2 * kFps);
  EXPECT_TRUE(viewer_gets_pictures_and_sound(server.live_url() + "/stopped_ingest"));
  carrier->stop();
  kill_now(composition);
  // One connection, or one made again.
  EXPECT_LE(stats->reconnect_count.load(), 1u);
  EXPECT_EQ(server.publish_count("stopped_ingest"), 1 + stats->reconnect_count.load()) << server.error_log();
}

// The last reconnect attempt of the window reaches an ingest that answers
// only after the window has ended: it is let finish, and the stream goes on.
TEST_F(StreamCarrierTest, AReconnectUnderWayWhenTheWindowEndsIsLetFinish) {
  test::TcpProxy proxy(server_.port());
  auto stats = std::make_shared<StreamStats>();
  CarrierOptions options(*PublishTarget::check(
      {"w", "rtmp://127.0.0.1:" + std::to_string(proxy.port()) + "/live", "late_answer", std::nullopt}));
  options.fps = kFps;
  options.stats = stats;
  options.reconnect_window = 2s;
  auto started = StreamCarrier::start(std::move(options));
  ASSERT_TRUE(started) << started.message();
  auto carrier = std::move(*started);
  const int composition = start_composition(*carrier).first;
  ASSERT_EQ(carrier->wait_until_settled(10s), StreamCarrier::Phase::live) << carrier->cause();
  ASSERT_TRUE(test::eventually([&] { return stats->frames_sent.load() > 30; }, 20s));
  // The connection is let go; the next one is taken but not answered (the
  // relay holds still) until well past the window.
  proxy.cut_each_connection(1, 0ms);
  ASSERT_TRUE(test::eventually([&] { return stats->ingest_reconnecting.load(); }, 10s));
  proxy.cut_each_connection(0, 0ms);
  proxy.pause();
  ASSERT_TRUE(test::eventually([&] { return proxy.connections() >= 2; }, 10s)) << "no attempt was made";
  std::this_thread::sleep_for(3s);
  proxy.resume();
  EXPECT_TRUE(test::eventually([&] { return stats->reconnect_count.load() == 1; }, 15s))
      << static_cast<int>(carrier->phase()) << " " << carrier->cause();
  EXPECT_EQ(carrier->phase(), StreamCarrier::Phase::live);
  EXPECT_TRUE(viewer_gets_pictures_and_sound(server_.live_url() + "/late_answer"));
  carrier->stop();
  kill_now(composition);
}

// An ingest that pings its client whenever it has been quiet for a moment:
// the library answers on the control chunk stream, where the carrier asks the
// ingest for its acknowledgements, from the handshake on and all through the
// stream, each answer's header short against the last one there. The ingest
// reads every message of the connection as it was sent, takes the request (it
// answers each 8 kB) and the one publish holds.
TEST_F(StreamCarrierTest, TheIngestReadsTheControlMessagesAsSentWhileTheLibraryAnswersItsPings) {
  test::RtmpServer server("ping 20ms; ping_timeout 10s;");
  ORVEX_SKIP_WITHOUT_RTMP_SERVER(server);
  std::mutex mutex;
  // Each connection's reading by the ingest, and by the carrier.
  std::map<int, std::pair<test::RtmpChunkReader, test::RtmpChunkReader>> connections;
  test::TcpProxy proxy(server.port(), [&](int connection, bool from_client, const char* bytes, std::size_t size) {
    std::lock_guard lock(mutex);
    auto& readers = connections[connection];
    (from_client ? readers.first : readers.second).feed(bytes, size);
  });
  const auto count = [](const test::RtmpChunkReader& reader, std::uint8_t type) {
    return std::count_if(reader.messages().begin(), reader.messages().end(), [&](const auto& m) {
      return m.chunk_stream == 2 && m.type == type;
    });
  };
  // The library's ping answers whose header is short against the last one there.
  const auto short_answers = [](const test::RtmpChunkReader& reader) {
    return std::count_if(reader.messages().begin(), reader.messages().end(), [&](const auto& m) {
      return m.chunk_stream == 2 && m.first_header >= 2;
    });
  };
  auto stats = std::make_shared<StreamStats>();
  auto carrier = start("rtmp://127.0.0.1:" + std::to_string(proxy.port()) + "/live", "pinged", stats);
  ASSERT_TRUE(carrier);
  const int composition = start_composition(*carrier).first;
  ASSERT_EQ(carrier->wait_until_settled(10s), StreamCarrier::Phase::live) << carrier->cause();
  // The library answers a ping when it next writes the stream.
  const bool answered = test::eventually(
      [&] {
        std::lock_guard lock(mutex);
        return stats->frames_sent.load() >= 90 && short_answers(connections[0].first) >= 2;
      },
      30s);
  carrier->stop();
  kill_now(composition);
  std::lock_guard lock(mutex);
  const test::RtmpChunkReader& sent = connections[0].first;
  const test::RtmpChunkReader& got = connections[0].second;
  std::vector<const test::RtmpChunkReader::Message*> control;
  for (const auto& m : sent.messages())
    if (m.chunk_stream == 2) control.push_back(&m);
  std::cout << "[ figures ] " << sent.messages().size() << " messages sent, " << control.size()
            << " on the control chunk stream (" << count(sent, 4) << " ping answers, " << short_answers(sent)
            << " with a short header), " << count(got, 3)
            << " acknowledgements from the ingest, " << stats->frames_sent.load() << " frames\n";
  EXPECT_TRUE(answered) << "the ingest's pings were not answered";
  EXPECT_EQ(sent.fault(), "");
  EXPECT_EQ(got.fault(), "");
  ASSERT_FALSE(control.empty());
  // The request goes first, with a full header; nothing else reads as one.
  EXPECT_EQ(control.front()->type, 5);
  EXPECT_EQ(control.front()->value(), 8192u);
  EXPECT_EQ(control.front()->first_header, 0);
  EXPECT_EQ(count(sent, 5), 1);
  for (const auto* m : control) {
    const bool known = (m->length == 4 && (m->type == 1 || m->type == 3 || m->type == 5)) ||
                       (m->type == 4 && m->length == 6 && m->payload[1] == 7);  // a ping's answer
    EXPECT_TRUE(known) << "type " << int(m->type) << ", " << m->length << " bytes";
  }
  // The ingest answers at the pace asked: each 8 kB it read.
  EXPECT_GE(count(got, 3), 10);
  EXPECT_EQ(connections.size(), 1u);
  EXPECT_EQ(stats->reconnect_count.load(), 0u);
  EXPECT_EQ(server.publish_count("pinged"), 1u) << server.error_log();
  EXPECT_EQ(server.error_log().find("[error]"), std::string::npos) << server.error_log();
}

}  // namespace
}  // namespace orvex
