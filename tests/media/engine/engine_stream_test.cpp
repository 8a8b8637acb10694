// The engine with a real ffmpeg and a local RTMP server: streaming an image
// source, stopping, and a live ffmpeg that ends without being asked to.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/log_capture.hpp"
#include "engine_fixtures.hpp"
#include "media/engine/media_engine.hpp"
#include "platform/sys/child_process.hpp"
#include "support/rtmp_server.hpp"
#include "support/support.hpp"
#include "support/live_ffmpeg.hpp"

namespace orvex {
namespace {

using namespace std::chrono_literals;

// Runs the engine against a real ffmpeg and a local RTMP server, with capture faked so that no
// screen or camera is needed. Each test gets a fresh fixture whose single still image is the whole
// scene, then switches to that scene and publishes it. The tests follow a stream through its
// possible ends: a requested stop, an ffmpeg killed from outside, a stop while a recording goes
// on, and a publish refused at the start. After each end they check that status, demand and target
// agree, and often the log lines as well.
class EngineStreamTest : public ::testing::Test {
 protected:
  // The image is drawn by ffmpeg itself, so the skip check has to come first. A fatal failure here
  // keeps the test body from running, so no test starts with a missing picture.
  void SetUp() override {
    ORVEX_SKIP_WITHOUT_FFMPEG(test::FfmpegUse::with_ffprobe);
    png_ = (dir_.path() / "card.png").string();
    ASSERT_EQ(test::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=blue:s=320x180",
                         "-frames:v", "1", "-y", png_}),
              0);
  }

  // The picture is 320x180 on a 640x360 canvas at 30 frames a second. The 1000 here is the bit
  // rate that the first test expects in the status right after the start.
  AppStateHandle image_state() {
    return make_app_state_handle(test::state_with({test::source_of("img", SourceKind::image, {{"path", png_}})},
                                                  {640, 360, 30, 1000, 128, "libx264"}));
  }

  EngineOptions options() {
    EngineOptions o;
    o.capture_backend = std::make_shared<test::FakeCaptureServices>();
    return o;
  }

  // Holds the image and, in the recording test, the recorded file too.
  test::TempDir dir_;
  std::string png_;
};

TEST_F(EngineStreamTest, StreamsAnImageSourceAsH264AndAacAndStopEndsIt) {
  test::RtmpServer server;
  ORVEX_SKIP_WITHOUT_RTMP_SERVER(server);
  test::LogCapture logs;
  // A distinctive key, so that a search of the whole log for it can match nothing but a leak of
  // the key itself.
  const std::string key = "engine_secret_key_42";
  MediaEngine engine(image_state(), options());
  ASSERT_TRUE(engine.switch_scene("scene-a"));
  auto started = engine.start_stream(*PublishTarget::check({"local", server.live_url(), key, std::nullopt}));
  ASSERT_TRUE(started) << started.message();

  StreamStatus status = engine.stream_status();
  EXPECT_TRUE(status.live);
  EXPECT_EQ(status.health, StreamHealth::healthy);
  EXPECT_EQ(status.bitrate_kbps, 1000u);
  EXPECT_EQ(status.rtmp_url, server.live_url());

  std::string probe_out;
  int rc = test::probe_live_stream(server.live_url() + "/" + key, "stream=codec_type,codec_name", &probe_out);
  ASSERT_EQ(rc, 0) << probe_out << server.error_log();
  // Parsing starts at the first brace, which skips whatever was printed ahead of the JSON.
  auto json = nlohmann::json::parse(probe_out.substr(probe_out.find('{')), nullptr, false);
  std::set<std::string> codecs;
  for (const auto& s : json["streams"]) codecs.insert(s.value("codec_name", ""));
  // Compared as a set, so the order of the streams does not matter, but a further codec would fail
  // the test.
  EXPECT_EQ(codecs, (std::set<std::string>{"h264", "aac"})) << probe_out;

  // The carrier counts the frames the ingest acknowledged, and their bit rate.
  EXPECT_TRUE(test::eventually([&] { return engine.stream_status().frames_sent > 30; }, 10s));
  // Asserted before the wait below, whose condition dereferences the stats on each try.
  ASSERT_TRUE(engine.stream_stats());
  // The rate comes from the bytes the ingest acknowledged over at least half a second, which
  // a busy machine may measure only after the first frames are counted.
  EXPECT_TRUE(test::eventually([&] { return engine.stream_stats()->bitrate_kbps.load() > 0; }, 10s));
  EXPECT_EQ(engine.stream_status().health, StreamHealth::healthy);

  // An audio change while live restarts nothing.
  const auto old_pid = engine.pipeline_info().child_pid;
  ASSERT_TRUE(engine.hot_reload_audio_settings("img", AudioSettings{}));
  EXPECT_TRUE(engine.stream_status().live);
  EXPECT_EQ(engine.pipeline_info().child_pid, old_pid);

  engine.stop_stream();
  EXPECT_EQ(engine.stream_status(), StreamStatus{});
  EXPECT_FALSE(engine.pipeline_info().running());
  // Checked without waiting: stop_stream must have ended its threads by the time it returns.
  EXPECT_EQ(test::threads_named("orvex-carrier"), 0);
  EXPECT_EQ(test::threads_named("orvex-pipe-"), 0);
  EXPECT_FALSE(engine.stream_stats());
  EXPECT_EQ(logs.matching("Stream started → " + server.live_url()).size(), 1u);
  EXPECT_EQ(logs.matching("Stream stopped").size(), 1u);
  EXPECT_TRUE(logs.matching("Stream ended").empty());
  EXPECT_TRUE(logs.matching(key).empty());
}

TEST_F(EngineStreamTest, AnFfmpegKilledFromOutsideTurnsTheStatusOffline) {
  test::RtmpServer server;
  ORVEX_SKIP_WITHOUT_RTMP_SERVER(server);
  test::LogCapture logs;
  MediaEngine engine(image_state(), options());
  ASSERT_TRUE(engine.switch_scene("scene-a"));
  ASSERT_TRUE(engine.start_stream(*PublishTarget::check({"local", server.live_url(), "k", std::nullopt})));
  ASSERT_TRUE(engine.pipeline_info().child_pid);
  std::this_thread::sleep_for(500ms);
  // Makes sure the stream was live before the kill, so that going offline below can be put down to
  // the signal.
  ASSERT_TRUE(engine.stream_status().live);

  // SIGKILL cannot be caught, so ffmpeg has no chance to close the publish or print a reason.
  ASSERT_EQ(::kill(*engine.pipeline_info().child_pid, SIGKILL), 0);
  auto killed_at = std::chrono::steady_clock::now();
  // The wait allows more than the bound checked next: a status that turns offline after 7 s passes
  // here and fails there with the time it took.
  ASSERT_TRUE(test::eventually([&] { return !engine.stream_status().live; }, 10s));
  // Within a second or two; generous for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - killed_at, 5s);
  EXPECT_EQ(engine.stream_status().health, StreamHealth::offline);
  // The cause is how it ended, not the last thing it printed.
  EXPECT_TRUE(test::eventually(
      [&] { return !logs.matching("Stream ended: ffmpeg exited on its own (ended by a signal (SIGKILL))").empty(); }, 5s))
      << ::testing::PrintToString(logs.matching("Stream ended"));

  // Every engine operation settles the ended stream first: an audio change
  // finds none and publishes nothing.
  ASSERT_TRUE(engine.hot_reload_audio_settings("img", AudioSettings{}));
  EXPECT_TRUE(logs.matching("Hot-reloading").empty());
  EXPECT_FALSE(engine.pipeline_info().demand.live());
  EXPECT_FALSE(engine.pipeline_info().running());
  EXPECT_FALSE(engine.stream_target());
  EXPECT_FALSE(engine.stream_status().live);
  // Its end is told once, with its cause, and logged in the same sentence.
  const std::optional<StreamEnd> end = engine.take_stream_end();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->cause, StreamEndCause::composition_ended);
  EXPECT_EQ(end->message, "The stream ended: its composition's ffmpeg ended (ended by a signal (SIGKILL)).");
  EXPECT_EQ(logs.matching(end->message).size(), 1u);
  // Taking the end consumes it, so a second call finds nothing.
  EXPECT_FALSE(engine.take_stream_end());
}

TEST_F(EngineStreamTest, StoppingTheStreamLeavesARunningRecordingFed) {
  test::RtmpServer server;
  ORVEX_SKIP_WITHOUT_RTMP_SERVER(server);
  AppStateHandle state = image_state();
  // Set before the engine is built, so the recording goes into the test's own folder.
  state->write([&](AppState& s) { s.settings.recording = {dir_.path().string(), "mkv", 23}; });
  MediaEngine engine(state, options());
  ASSERT_TRUE(engine.switch_scene("scene-a"));
  auto path = engine.start_recording();
  ASSERT_TRUE(path) << path.message();
  ASSERT_TRUE(engine.start_stream(*PublishTarget::check({"local", server.live_url(), "k", std::nullopt})));
  EXPECT_TRUE(engine.pipeline_info().demand.has(PipelinePurpose::recording));
  // Lets frames reach the ingest first, so the stop ends a stream that was really carrying the
  // picture, about a third of a second of it at 30 fps.
  EXPECT_TRUE(test::eventually([&] { return engine.stream_status().frames_sent > 10; }, 10s));
  engine.stop_stream();
  // A fatal failure inside the helper only returns from the helper; this wrapper ends the test as
  // well.
  ASSERT_NO_FATAL_FAILURE(test::expect_recording_fed_alone_then_finished(engine));
  EXPECT_GT(std::filesystem::file_size(*path), 0u);
}

TEST_F(EngineStreamTest, ARefusedPublishAnswersItsCauseWithTheKeyMaskedAndLeavesNoStream) {
  test::LogCapture logs;
  const std::string key = "refused_secret_key_9";
  MediaEngine engine(image_state(), options());
  ASSERT_TRUE(engine.switch_scene("scene-a"));
  // A loopback port with no listener makes the connection fail at once, so this test needs no RTMP
  // server.
  const std::string url = "rtmp://127.0.0.1:" + std::to_string(test::free_loopback_port()) + "/live";
  auto started = engine.start_stream(*PublishTarget::check({"closed", url, key, std::nullopt}));
  ASSERT_FALSE(started);
  EXPECT_NE(started.message().find("Connection refused"), std::string::npos) << started.message();
  EXPECT_EQ(started.message().find(key), std::string::npos) << started.message();
  EXPECT_FALSE(engine.stream_status().live);
  EXPECT_EQ(engine.stream_status().health, StreamHealth::offline);
  EXPECT_FALSE(engine.pipeline_info().demand.live());
  EXPECT_FALSE(engine.stream_target());
  std::vector<std::string> refused = logs.matching("The ingest refused the publish");
  // Must be fatal, because the next check indexes the first entry.
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find("WARN"), std::string::npos) << refused[0];
  EXPECT_TRUE(logs.matching(key).empty());
  EXPECT_EQ(test::threads_named("orvex-carrier"), 0);
}

}  // namespace
}  // namespace orvex
