// Going live through the commands with the studio's own engine, image
// sources and a real nginx-rtmp on loopback, a viewer connected all along:
// what a streamer does while live never costs a reconnect; a start answers
// what the ingest did; a stream that ends by itself is told to the page.
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <functional>
#include <future>
#include <iostream>
#include <set>
#include <thread>
#include <vector>
#include <mutex>

#include "app/watch/engine_link.hpp"
#include "app/studio_core.hpp"
#include "media/engine/media_engine.hpp"
#include "platform/sys/child_process.hpp"
#include "platform/sys/unique_fd.hpp"
#include "media/publish/ingest_peer.hpp"
#include "state/state_file.hpp"
#include "support/arrival_reader.hpp"
#include "support/listening_sockets.hpp"
#include "support/event_recorder.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/fake_ingest.hpp"
#include "support/pulse_server.hpp"
#include "support/rtmp_server.hpp"
#include "support/packet_reader.hpp"
#include "support/support.hpp"
#include "support/stream_viewer.hpp"
#include "support/tcp_proxy.hpp"
#include "support/tls_front.hpp"
#include "support/live_ffmpeg.hpp"
#include "app/studio_engine_fixture.hpp"

namespace orvex {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

SceneSource stored_source(std::string id, SourceKind kind, JsonValue config = JsonValue::object()) {
  SceneSource s;
  s.id = std::move(id);
  s.name = s.id;
  s.kind = kind;
  s.transform = {0, 0, 1, 1, 0, 1};
  s.config = std::move(config);
  return s;
}

// stress-ng keeping `workers` threads busy for as long as it lives (at
// most `limit`).
class BusyMachine {
 public:
  explicit BusyMachine(unsigned workers, std::chrono::seconds limit = 150s)
      : workers_(workers),
        pid_(test::spawn({"stress-ng", "--cpu", std::to_string(workers), "--timeout",
                          std::to_string(limit.count()) + "s", "--quiet"})) {}
  ~BusyMachine() { end(); }
  BusyMachine(const BusyMachine&) = delete;
  BusyMachine& operator=(const BusyMachine&) = delete;
  bool running() const { return pid_ > 0; }
  unsigned workers() const { return workers_; }
  void end() {
    if (pid_ > 0) test::terminate(pid_);
    pid_ = -1;
  }

 private:
  unsigned workers_;
  int pid_;
};

class LivePublish : public test::StudioEngineTest {
 protected:
  // The programme's and the recording's sound come from a private PulseAudio.
  static void SetUpTestSuite() { pulse_ = new test::PulseServer(); }
  static void TearDownTestSuite() {
    delete pulse_;
    pulse_ = nullptr;
  }

  void SetUp() override {
    ORVEX_SKIP_WITHOUT_FFMPEG(test::FfmpegUse::with_ffprobe);
    ORVEX_SKIP_WITHOUT_RTMP_SERVER(server_);
    if (!pulse_->ok()) GTEST_SKIP() << "pulseaudio did not start: " << pulse_->log();
    for (const char* colour : {"red", "blue", "green"}) {
      const std::string path = (dir_.path() / (std::string(colour) + ".png")).string();
      ASSERT_EQ(test::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                           std::string("color=c=") + colour + ":s=64x64", "-frames:v", "1", "-y", path}),
                0);
      images_.push_back(path);
    }
    AppState state = AppState::default_state();
    SceneSource overlay = stored_source("img-c", SourceKind::image, {{"path", images_[2]}});
    overlay.transform = {0.6f, 0.6f, 0.3f, 0.3f, 0, 1};
    state.scenes = {Scene{"scene-a", "A",
                          {stored_source("img-a", SourceKind::image, {{"path", images_[0]}}), overlay,
                           mic()}},
                    Scene{"scene-b", "B", {stored_source("img-b", SourceKind::image, {{"path", images_[1]}})}}};
    state.active_scene_id = "scene-a";
    state.settings.output.width = 320;
    state.settings.output.height = 180;
    state.settings.output.fps = 30;
    state.settings.output.video_bitrate = 800;
    state.settings.recording = {dir_.path().string(), "mkv", 30};
    start_studio(state, events_, engine_options());
    if (HasFatalFailure()) return;
    ok("set_active_scene", {{"sceneId", "scene-a"}});
  }
  virtual EngineOptions engine_options() { return {}; }

  // The payload of the last event of that name.
  JsonValue last_payload(const std::string& name) const {
    JsonValue out;
    for (const auto& [event, payload] : events_->events())
      if (event == name) out = JsonValue::parse(payload);
    return out;
  }

  JsonValue target(const std::string& url, const std::string& key) {
    return {{"target", {{"label", "local"}, {"url", url}, {"stream_key", key}, {"platform", nullptr}}}};
  }
  static SceneSource mic() {
    SceneSource s = stored_source("mic", SourceKind::audio_input);
    s.audio.device_id = "orvex_test.monitor";
    return s;
  }

  static test::PulseServer* pulse_;
  test::RtmpServer server_;
  test::TempDir dir_;
  test::ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  std::vector<std::string> images_;
  std::shared_ptr<test::EventRecorder> events_ = std::make_shared<test::EventRecorder>();
};

test::PulseServer* LivePublish::pulse_ = nullptr;

// The same studio on a machine that has no room for a new composition while
// a file says so: the composition's ffmpeg ends at once.
class LivePublishBusyMachine : public LivePublish {
 protected:
  EngineOptions engine_options() override {
    const fs::path program = dir_.path() / "busy-ffmpeg";
    std::ofstream(program) << "#!/bin/sh\n[ -e '" << busy_.string() << "' ] && exit 1\nexec ffmpeg \"$@\"\n";
    fs::permissions(program, fs::perms::owner_all);
    EngineOptions options;
    options.pipeline_program = program.string();
    return options;
  }
  const fs::path busy_ = dir_.path() / "busy";
};

// A change made while its composition cannot start is not told as done: the
// status says it waits to go on air while the running programme stays on,
// and it is tried again by itself until it is on air, with no further edit.
TEST_F(LivePublishBusyMachine, AChangeThatCouldNotGoOnAirIsTriedAgainUntilItIs) {
  ok("start_stream", target(server_.live_url(), "busy_key"));
  test::ArrivalReader reader(server_.live_url() + "/busy_key");
  ASSERT_TRUE(test::eventually([&] { return reader.count() > 30; }, 30s)) << "the viewer read nothing";
  auto note = [&] {
    JsonValue status = JsonValue::parse(ok("get_stream_status"));
    return status["on_air_note"].is_string() ? status["on_air_note"].get<std::string>() : std::string();
  };
  EXPECT_EQ(note(), "");
  const auto from = test::ArrivalReader::Clock::now();
  std::ofstream(busy_) << "";
  EXPECT_FALSE(call("set_active_scene", {{"sceneId", "scene-b"}}).ok);
  EXPECT_EQ(note(), "Waiting to go on air: the machine is busy");
  EXPECT_TRUE(info().rebuild_pending);
  // Tried again, and failing again, the running programme stays on.
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(note(), "Waiting to go on air: the machine is busy");
  EXPECT_TRUE(info().rebuild_pending);

  fs::remove(busy_);
  const auto freed = std::chrono::steady_clock::now();
  EXPECT_TRUE(test::eventually([&] { return !info().rebuild_pending && note().empty(); }, 30s));
  std::cout << "[ figures ] on air "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - freed).count()
            << " ms after the machine had room\n";
  ASSERT_EQ(info().sources.size(), 1u);
  EXPECT_EQ(info().sources[0].id, "img-b");
  std::this_thread::sleep_for(1s);
  const auto to = test::ArrivalReader::Clock::now();
  ok("stop_stream");
  EXPECT_EQ(server_.publish_count("busy_key"), 1u) << server_.error_log();
  for (bool video : {true, false}) {
    const test::ArrivalReader::Figures f = reader.figures(video, from, to);
    EXPECT_FALSE(f.back) << video;
    EXPECT_LT(f.wait_ms, 1000) << video << " at " << f.wait_at_ms;
  }
}

// Go Live again and again on a machine whose every core is busy: each start
// is live, or fails and says why; the ingest hears one publish for each
// start that went live and none for one that failed.
TEST_F(LivePublish, GoLiveBesideABusyMachineIsLiveOrFailsWithItsCause) {
  if (!test::have_program("stress-ng")) GTEST_SKIP() << "stress-ng is not installed";
  constexpr int kStarts = 10;
  BusyMachine busy(8, 300s);
  ASSERT_TRUE(busy.running());
  std::this_thread::sleep_for(1s);
  int live = 0;
  long long slowest_ms = 0;
  for (int start = 0; start < kStarts; ++start) {
    const std::string key = "busy_start_" + std::to_string(start);
    SCOPED_TRACE(key);
    const auto pressed = std::chrono::steady_clock::now();
    const CommandOutcome got = call("start_stream", target(server_.live_url(), key));
    slowest_ms = std::max<long long>(slowest_ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::steady_clock::now() - pressed).count());
    const JsonValue status = JsonValue::parse(ok("get_stream_status"));
    EXPECT_EQ(status["live"].get<bool>(), got.ok) << status;
    if (got.ok) {
      ++live;
      EXPECT_TRUE(test::eventually([&] { return server_.publish_count(key) == 1; }, 10s)) << server_.error_log();
      ok("stop_stream");
    } else {
      EXPECT_FALSE(got.error.empty());
      EXPECT_EQ(got.error.find(key), std::string::npos) << got.error;
      // A publish made late would be in the server's log by now.
      std::this_thread::sleep_for(2s);
    }
    EXPECT_EQ(server_.publish_count(key), got.ok ? 1u : 0u) << got.error << "\n" << server_.error_log();
  }
  busy.end();
  std::cout << "[ figures ] beside stress-ng --cpu 8: " << live << " of " << kStarts << " starts live, the slowest answered in "
            << slowest_ms << " ms\n";
}

TEST_F(LivePublish, TwentyEditsWhileLiveKeepOnePublishAndOneContinuousStream) {
  ok("start_stream", target(server_.live_url(), "twenty_edits_key"));
  EXPECT_EQ(events_->count("stream:started"), 1u);
  test::PacketReader reader(server_.live_url() + "/twenty_edits_key", dir_.path() / "packets.csv");
  ASSERT_TRUE(test::eventually([&] { return !reader.read_so_far().empty(); }, 30s)) << "the viewer read nothing";
  const std::uint64_t rebuilds_before = info().rebuilds;

  JsonValue settings = JsonValue::parse(ok("get_settings"));
  std::vector<std::function<void(int)>> edits = {
      [&](int i) { ok("set_active_scene", {{"sceneId", i % 4 == 0 ? "scene-b" : "scene-a"}}); },
      [&](int) { ok("start_recording"); },
      [&](int i) { ok("set_source_audio_mute", {{"sourceId", "mic"}, {"mute", i % 2 == 0}}); },
      [&](int) { ok("stop_recording"); },
      [&](int i) { ok("set_source_audio_gain", {{"sourceId", "mic"}, {"gainDb", -3.0 * (i % 3)}}); },
      [&](int i) {
        settings["theme"] = i % 2 ? "dark" : "light";
        ok("save_settings", {{"settings", settings}});
      },
      [&](int i) {
        ok("update_source_config",
           {{"sceneId", "scene-b"}, {"sourceId", "img-b"}, {"config", {{"path", images_[1 + i % 2]}}}});
      },
  };
  for (int i = 0; i < 20; ++i) {
    edits[static_cast<std::size_t>(i) % edits.size()](i);
    // Room for the new composition to start (and a recording to get its first pictures).
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(reader.running()) << "the viewer lost the stream at edit " << i;
  }
  if (JsonValue::parse(ok("get_recording_status"))["active"].get<bool>()) ok("stop_recording");
  std::this_thread::sleep_for(1500ms);
  const PipelineInfo after = info();
  JsonValue status = JsonValue::parse(ok("get_stream_status"));
  ok("stop_stream");
  reader.finish();

  EXPECT_EQ(server_.publish_count(), 1u) << server_.error_log();
  EXPECT_TRUE(status["live"].get<bool>());
  EXPECT_GT(status["frames_sent"].get<std::uint32_t>(), 100u);
  EXPECT_EQ(status["reconnect_count"].get<std::uint32_t>(), 0u);
  ASSERT_GT(reader.packets().size(), 300u);
  const std::vector<std::string> back = reader.backward_steps();
  EXPECT_TRUE(back.empty()) << back.size() << " steps back, the first: " << back.front();
  std::cout << "[ figures ] compositions during the 20 edits: " << after.rebuilds - rebuilds_before
            << ", publishes: " << server_.publish_count() << ", packets read: " << reader.packets().size() << "\n";
  EXPECT_EQ(events_->count("stream:started"), 1u);
  EXPECT_EQ(events_->count("stream:stopped"), 1u);
}

// Thirty changes of composition while live on a machine with twice as many
// busy threads as cores: however late the compositions come, the timestamps
// the viewer gets never step by a second (a gap goes on by its own length,
// never by how far the stream fell behind real time), the viewer never waits
// a second for the next picture or sound, the rate told is what the ingest
// acknowledged, one publish.
TEST_F(LivePublish, ThirtyEditsBesideABusyMachineKeepTheTimestampsContinuous) {
  if (!test::have_program("stress-ng")) GTEST_SKIP() << "stress-ng is not installed";
  ok("start_stream", target(server_.live_url(), "overload_key"));
  test::ArrivalReader reader(server_.live_url() + "/overload_key");
  ASSERT_TRUE(test::eventually([&] { return reader.count() > 30; }, 30s)) << "the viewer read nothing";
  const unsigned threads = 2 * std::max(1u, std::thread::hardware_concurrency());
  BusyMachine busy(threads);
  ASSERT_TRUE(busy.running());
  std::this_thread::sleep_for(2s);
  const auto from = test::ArrivalReader::Clock::now();
  // The rate told, read every second as the page does (while a change-over
  // holds the engine too). Each read covers the 2 s before it, so the mean of
  // the reads from the third on is held against what the ingest acknowledged
  // from the second read to the one before the last, the span those reads
  // weigh most.
  struct Look {
    std::chrono::steady_clock::time_point at;
    double acked;
    double fps;
  };
  std::vector<Look> looks;
  std::atomic<bool> editing{true};
  std::thread rate_reader([&] {
    while (editing.load()) {
      std::this_thread::sleep_for(1s);
      const JsonValue status = JsonValue::parse(ok("get_stream_status"));
      looks.push_back({std::chrono::steady_clock::now(), status["frames_sent"].get<double>(), status["fps"].get<double>()});
    }
  });
  struct Joins {
    std::atomic<bool>& editing;
    std::thread& thread;
    ~Joins() {
      editing.store(false);
      if (thread.joinable()) thread.join();
    }
  } joins{editing, rate_reader};
  int refused = 0;
  for (int i = 0; i < 30; ++i) {
    // A change that could not go on air in time is tried again by itself.
    refused += !call("set_active_scene", {{"sceneId", i % 2 == 0 ? "scene-b" : "scene-a"}}).ok;
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(reader.reading()) << "the viewer lost the stream at edit " << i;
  }
  editing.store(false);
  rate_reader.join();
  EXPECT_TRUE(test::eventually([&] { return !info().rebuild_pending; }, 60s));
  std::this_thread::sleep_for(1s);
  const auto to = test::ArrivalReader::Clock::now();
  JsonValue status = JsonValue::parse(ok("get_stream_status"));
  busy.end();
  ok("stop_stream");

  EXPECT_EQ(server_.publish_count("overload_key"), 1u) << server_.error_log();
  ASSERT_GT(looks.size(), 8u);
  double rate = 0;
  for (std::size_t k = 2; k < looks.size(); ++k) rate += looks[k].fps;
  rate /= static_cast<double>(looks.size() - 2);
  const Look& first = looks[1];
  const Look& last = looks[looks.size() - 2];
  const double acked_rate = (last.acked - first.acked) / std::chrono::duration<double>(last.at - first.at).count();
  std::cout << "[ figures ] beside stress-ng --cpu " << threads << ": " << refused << " of 30 edits not on air at once; "
            << "on_air_note " << status["on_air_note"].dump() << "; fps " << rate << " against " << acked_rate
            << " acknowledged a second; publishes " << server_.publish_count("overload_key") << "\n";
  EXPECT_NEAR(rate, acked_rate, 0.1 * acked_rate);
  for (bool video : {true, false}) {
    SCOPED_TRACE(video ? "picture" : "sound");
    const test::ArrivalReader::Figures f = reader.figures(video, from, to);
    std::cout << "[ figures ] " << (video ? "picture" : "sound") << ": largest step " << f.step_ms << " ms (at "
              << f.step_at_ms << "), longest wait " << f.wait_ms << " ms (at " << f.wait_at_ms << "), " << f.packets
              << " packets\n";
    EXPECT_FALSE(f.back);
    EXPECT_LE(f.step_ms, 1000) << "at " << f.step_at_ms;
    EXPECT_LT(f.wait_ms, 1000) << "at " << f.wait_at_ms;
  }
}

// Every kind of change that needs a new composition, twenty in all, while
// live: each one starts beside the running composition and takes over at its
// first keyframe, so the viewer's stream goes on without a hole (no step
// over 100 ms between consecutive timestamps, no long wait for the next
// packet, picture and sound), one publish, and no reconnect counted or
// read into the health (a change-over is none).
TEST_F(LivePublish, EveryKindOfChangeWhileLiveChangesOverWithoutAHole) {
  ok("start_stream", target(server_.live_url(), "change_kinds_key"));
  test::ArrivalReader reader(server_.live_url() + "/change_kinds_key");
  ASSERT_TRUE(test::eventually([&] { return reader.count() > 60; }, 30s)) << "the viewer read nothing";
  // Past the burst the ingest sends a new viewer, a stretch without changes
  // shows what waits the machine's load alone makes.
  std::this_thread::sleep_for(2s);
  const auto quiet_from = test::ArrivalReader::Clock::now();
  std::this_thread::sleep_for(5s);
  const long long quiet_wait[2] = {reader.figures(false, quiet_from, test::ArrivalReader::Clock::now()).wait_ms,
                                   reader.figures(true, quiet_from, test::ArrivalReader::Clock::now()).wait_ms};
  std::cout << "[ figures ] without changes: longest wait " << quiet_wait[1] << " ms picture, " << quiet_wait[0]
            << " ms sound\n";
  const std::uint64_t rebuilds_before = info().rebuilds;
  std::string added, blur, tint;
  auto transform = [&](const char* id, float x, float y, float w, float h, float opacity) {
    ok("update_source_transform", {{"sceneId", "scene-a"},
                                   {"sourceId", id},
                                   {"transform", {{"x", x}, {"y", y}, {"width", w}, {"height", h}, {"rotation", 0.0},
                                                  {"opacity", opacity}}}});
  };
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"switch", [&] { ok("set_active_scene", {{"sceneId", "scene-b"}}); }},
      {"switch back", [&] { ok("set_active_scene", {{"sceneId", "scene-a"}}); }},
      {"studio mode on", [&] { ok("enable_studio_mode", {{"previewSceneId", "scene-b"}}); }},
      {"cut", [&] { ok("cut_to_program"); }},
      {"swap", [&] { ok("swap_preview_program"); }},
      {"studio mode off", [&] { ok("disable_studio_mode"); }},
      {"reorder", [&] { ok("reorder_sources", {{"sceneId", "scene-a"}, {"orderedIds", {"img-c", "img-a", "mic"}}}); }},
      {"reorder back", [&] { ok("reorder_sources", {{"sceneId", "scene-a"}, {"orderedIds", {"img-a", "img-c", "mic"}}}); }},
      {"on air off", [&] { ok("set_source_activation", {{"sourceId", "img-c"}, {"previewEnabled", true}, {"onAirEnabled", false}}); }},
      {"on air on", [&] { ok("set_source_activation", {{"sourceId", "img-c"}, {"previewEnabled", true}, {"onAirEnabled", true}}); }},
      {"add source", [&] {
         added = JsonValue::parse(ok("add_source", {{"sceneId", "scene-a"}, {"kind", "image"}, {"name", "added"}})).get<std::string>();
         ok("update_source_config", {{"sceneId", "scene-a"}, {"sourceId", added}, {"config", {{"path", images_[1]}}}});
       }},
      {"remove source", [&] { ok("remove_source", {{"sceneId", "scene-a"}, {"sourceId", added}}); }},
      {"add filter", [&] {
         blur = JsonValue::parse(ok("add_source_filter", {{"sceneId", "scene-a"}, {"sourceId", "img-c"}, {"name", "blur"},
                                                          {"kind", {{"type", "blur"}, {"radius", 2}}}})).get<std::string>();
       }},
      {"add second filter", [&] {
         tint = JsonValue::parse(ok("add_source_filter", {{"sceneId", "scene-a"}, {"sourceId", "img-c"}, {"name", "tint"},
                                                          {"kind", {{"type", "sharpen"}, {"strength", 0.5}}}})).get<std::string>();
       }},
      {"reorder filters", [&] { ok("reorder_source_filters", {{"sceneId", "scene-a"}, {"sourceId", "img-c"}, {"filterIds", {tint, blur}}}); }},
      {"remove filter", [&] { ok("remove_source_filter", {{"sceneId", "scene-a"}, {"sourceId", "img-c"}, {"filterId", blur}}); }},
      {"opacity", [&] { transform("img-c", 0.6f, 0.6f, 0.3f, 0.3f, 0.5f); }},
      {"opacity back", [&] { transform("img-c", 0.6f, 0.6f, 0.3f, 0.3f, 1.0f); }},
      {"first resize of a full-canvas source", [&] { transform("img-a", 0.05f, 0.05f, 0.9f, 0.9f, 1.0f); }},
      {"switch at the end", [&] { ok("set_active_scene", {{"sceneId", "scene-b"}}); }},
  };
  std::vector<std::string> health;
  for (const auto& [kind, change] : changes) {
    SCOPED_TRACE(kind);
    const auto from = test::ArrivalReader::Clock::now();
    change();
    // The change is over once the old composition has gone; a second more
    // of the new one shows the stream goes on.
    std::this_thread::sleep_for(1s);
    health.push_back(JsonValue::parse(ok("get_stream_status"))["health"].get<std::string>());
    const auto to = test::ArrivalReader::Clock::now();
    ASSERT_TRUE(reader.reading()) << "the viewer lost the stream";
    for (bool video : {true, false}) {
      const test::ArrivalReader::Figures f = reader.figures(video, from, to);
      std::cout << "[ figures ] " << kind << ", " << (video ? "picture" : "sound") << ": largest step " << f.step_ms
                << " ms, longest wait " << f.wait_ms << " ms\n";
      EXPECT_GT(f.packets, 0u) << video;
      EXPECT_FALSE(f.back) << video;
      EXPECT_LE(f.step_ms, 100) << (video ? "picture" : "sound") << " at " << f.step_at_ms;
      // Waits are the machine's too: two compositions share it for a moment
      // and the stream alone waits up to a quarter second at a load of 50 on
      // 8 cores. 300 ms holds on a quiet machine; the bound that holds
      // beside other work is a second, half the hole a change made before.
      EXPECT_LE(f.wait_ms, std::max<long long>(1000, 300 + quiet_wait[video ? 1 : 0]))
          << (video ? "picture" : "sound") << " at " << f.wait_at_ms;
    }
  }
  const PipelineInfo after = info();
  JsonValue status = JsonValue::parse(ok("get_stream_status"));
  ok("stop_stream");

  EXPECT_GE(after.rebuilds - rebuilds_before, 15u) << "most kinds need a new composition";
  EXPECT_EQ(server_.publish_count(), 1u) << server_.error_log();
  EXPECT_EQ(status["reconnect_count"].get<std::uint32_t>(), 0u);
  // No change-over reads as a reconnect: without one the health is the
  // delivery's own verdict (on a busy machine it may really fall short).
  EXPECT_TRUE(status["last_reconnect_secs_ago"].is_null());
  std::cout << "[ figures ] health after each change: " << ::testing::PrintToString(health) << "\n";
}

// A new target while live is connected before the running publish is let
// go: a refused one is answered with its error, and the running broadcast
// goes on to its viewers, one publish, still live.
TEST_F(LivePublish, ARefusedNewTargetWhileLiveLeavesTheRunningBroadcastOn) {
  ok("start_stream", target(server_.live_url(), "kept_key"));
  test::ArrivalReader reader(server_.live_url() + "/kept_key");
  ASSERT_TRUE(test::eventually([&] { return reader.count() > 30; }, 30s)) << "the viewer read nothing";
  const std::string refused = "rtmp://127.0.0.1:" + std::to_string(test::free_loopback_port()) + "/live";
  CommandOutcome got = call("start_stream", target(refused, "refused_key"));
  EXPECT_FALSE(got.ok);
  EXPECT_NE(got.error.find("Connection refused"), std::string::npos) << got.error;
  EXPECT_NE(got.error.find("the running stream goes on"), std::string::npos) << got.error;
  EXPECT_EQ(got.error.find("refused_key"), std::string::npos) << got.error;
  const std::size_t seen = reader.count();
  EXPECT_TRUE(test::eventually([&] { return reader.count() > seen + 90; }, 20s)) << "the broadcast stopped";
  JsonValue status = JsonValue::parse(ok("get_stream_status"));
  EXPECT_TRUE(status["live"].get<bool>());
  EXPECT_EQ(status["rtmp_url"], server_.live_url());
  EXPECT_EQ(events_->count("stream:stopped"), 0u);
  ok("stop_stream");
  EXPECT_EQ(server_.publish_count(), 1u) << server_.error_log();
}

// Live, recording and previewing at once: no process of the studio (this
// process and its children, leaving out the test's own servers) listens on
// TCP, and no Unix socket of theirs takes a connection from another user.
TEST_F(LivePublish, WhileLiveRecordingAndPreviewingNothingListensForAnotherUser) {
  ok("start_stream", target(server_.live_url(), "doors_key"));
  ok("start_recording");
  ok("start_preview", {{"sceneId", "scene-a"}, {"fps", 15}, {"previewWidth", 480}});
  test::ArrivalReader reader(server_.live_url() + "/doors_key");
  ASSERT_TRUE(test::eventually([&] { return reader.count() > 30; }, 30s)) << "the viewer read nothing";

  const std::set<std::string> tcp = test::listening_tcp_inodes();
  const std::map<std::string, std::string> unix_sockets = test::listening_unix_sockets();
  std::vector<std::string> listening;
  std::size_t ffmpegs = 0;
  std::size_t unix_checked = 0;
  for (int pid : test::process_tree(::getpid())) {
    std::error_code ec;
    const std::string program = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename();
    if (program == "nginx" || program == "pulseaudio") continue;  // the test's own servers
    if (program == "ffmpeg") ++ffmpegs;
    for (const auto& [fd, target] : test::descriptors_of(pid)) {
      const std::string inode = test::socket_inode(target);
      if (inode.empty()) continue;
      if (tcp.count(inode)) listening.push_back(program + " " + std::to_string(pid) + ": TCP fd " + std::to_string(fd));
      if (auto found = unix_sockets.find(inode); found != unix_sockets.end()) {
        ++unix_checked;
        if (::geteuid() == 0 && !found->second.empty() && test::another_user_connects(found->second))
          listening.push_back(program + " " + std::to_string(pid) + ": Unix " + found->second + " takes uid 65534");
      }
    }
  }
  std::cout << "[ figures ] listening Unix sockets of the studio tried as another user: " << unix_checked
            << (::geteuid() == 0 ? "" : " (not root: not tried)") << "\n";
  EXPECT_GE(ffmpegs, 2u) << "the composition and the recording's encoder run";
  EXPECT_TRUE(listening.empty()) << ::testing::PrintToString(listening);
  ok("stop_preview");
  ok("stop_recording");
  ok("stop_stream");
  EXPECT_EQ(server_.publish_count(), 1u) << server_.error_log();
}

// Opening and closing the preview while live leaves the viewers' stream
// alone: the same composition goes on, one publish, timestamps only forward.
TEST_F(LivePublish, APreviewOpenedAndClosedWhileLiveRestartsNothing) {
  ok("start_stream", target(server_.live_url(), "preview_key"));
  test::PacketReader reader(server_.live_url() + "/preview_key", dir_.path() / "packets.csv");
  ASSERT_TRUE(test::eventually([&] { return !reader.read_so_far().empty(); }, 30s)) << "the viewer read nothing";
  const PipelineInfo before = info();
  for (int round = 0; round < 4; ++round) {
    ok("start_preview", {{"sceneId", "scene-a"}, {"fps", 15}, {"previewWidth", 480}});
    std::this_thread::sleep_for(700ms);
    ok("stop_preview");
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(reader.running()) << "the viewer lost the stream in round " << round;
  }
  const PipelineInfo after = info();
  ok("stop_stream");
  reader.finish();

  EXPECT_EQ(after.rebuilds, before.rebuilds);
  EXPECT_EQ(after.child_pid, before.child_pid);
  EXPECT_EQ(server_.publish_count(), 1u) << server_.error_log();
  ASSERT_GT(reader.packets().size(), 100u);
  const std::vector<std::string> back = reader.backward_steps();
  EXPECT_TRUE(back.empty()) << back.size() << " steps back, the first: " << back.front();
}

TEST_F(LivePublish, ARefusedIngestAnswersTheErrorAndNothingStarts) {
  const std::string url = "rtmp://127.0.0.1:" + std::to_string(test::free_loopback_port()) + "/live";
  CommandOutcome got = call("start_stream", target(url, "refused_ingest_key"));
  EXPECT_FALSE(got.ok);
  EXPECT_NE(got.error.find("Connection refused"), std::string::npos) << got.error;
  EXPECT_EQ(got.error.find("refused_ingest_key"), std::string::npos) << got.error;
  EXPECT_EQ(events_->count("stream:started"), 0u);
  EXPECT_FALSE(JsonValue::parse(ok("get_stream_status"))["live"].get<bool>());
  EXPECT_FALSE(info().demand.live());
}

TEST_F(LivePublish, AnIngestAskingForAKeyOfAnyLengthIsServed) {
  // A short key, and a key carried in the address with the key field empty.
  ok("start_stream", target(server_.live_url(), "k"));
  ok("stop_stream");
  ok("start_stream", target(server_.live_url() + "/in_the_address", ""));
  ok("stop_stream");
  EXPECT_EQ(events_->count("stream:started"), 2u);
  EXPECT_NE(server_.error_log().find("publish: name='in_the_address'"), std::string::npos);
  CommandOutcome refused = call("start_stream", target("file:///tmp/out.flv", "key"));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "RTMP URL must start with rtmp:// or rtmps://");
}

// A key carried in the address, in its path or its query, reaches the ingest
// and nothing else: the save keeps it protected in the key field (the same
// address comes of it), and the log, the status, the event and the
// diagnostics export show the address with the key masked.
TEST_F(LivePublish, AKeyCarriedInTheAddressReachesTheIngestAndNothingElse) {
  struct Case {
    std::string url;
    std::string key;
    std::string saved_url;
  };
  const Case cases[] = {
      {server_.live_url() + "/path_key_1234", "path_key_1234", server_.live_url()},
      {server_.live_url() + "/named?key=query_key_5678", "query_key_5678", server_.live_url() + "/named?key="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    test::LogCapture logs;
    JsonValue settings = JsonValue::parse(ok("get_settings"));
    settings["rtmp_targets"] = {{{"label", "Main"}, {"url", c.url}, {"stream_key", ""}, {"platform", nullptr}}};
    ok("save_settings", {{"settings", settings}});
    const std::string stored = test::read_file(state_file_path());
    EXPECT_EQ(stored.find(c.key), std::string::npos) << stored;
    const JsonValue reread = JsonValue::parse(ok("get_settings"))["rtmp_targets"][0];
    EXPECT_EQ(reread["url"], c.saved_url);
    EXPECT_EQ(reread["stream_key"], c.key);

    ok("start_stream", target(c.url, ""));
    const JsonValue status = JsonValue::parse(ok("get_stream_status"));
    EXPECT_TRUE(status["live"].get<bool>());
    const std::string shown = status["rtmp_url"].get<std::string>();
    EXPECT_EQ(shown.find(c.key), std::string::npos) << shown;
    EXPECT_NE(shown.find("****"), std::string::npos) << shown;
    const std::string exported = test::read_file(JsonValue::parse(ok("export_stream_diagnostics")).get<std::string>());
    EXPECT_NE(exported.find("\"rtmp_url\": \"" + shown + "\""), std::string::npos) << exported;
    ok("stop_stream");
    EXPECT_NE(server_.error_log().find(c.key), std::string::npos) << "the key did not reach the ingest";
    EXPECT_EQ(exported.find(c.key), std::string::npos) << exported;
    EXPECT_NE(events_->all().find("stream:started \"" + shown + "\""), std::string::npos) << events_->all();
    EXPECT_EQ(events_->all().find(c.key), std::string::npos) << events_->all();
    EXPECT_FALSE(logs.matching("Starting stream").empty());
    for (const std::string& line : logs.lines()) EXPECT_EQ(line.find(c.key), std::string::npos) << line;
  }
  // An address with a line break is refused before anything of it is logged.
  test::LogCapture logs;
  EXPECT_FALSE(call("start_stream", target(server_.live_url() + "\n2026-01-01T00:00:00.000000Z  INFO orvex: forged", "k")).ok);
  for (const std::string& line : logs.lines()) EXPECT_EQ(line.find("forged"), std::string::npos) << line;
  EXPECT_FALSE(logs.matching("Stream start failed: RTMP URL contains control characters or spaces").empty());
}

// An ingest that takes the connection and never accepts the publish (mute,
// or answering garbage) is answered with an error within the bound, with
// the handshake's own words and the key masked; nothing stays live or
// connected.
TEST_F(LivePublish, AnIngestThatNeverAcceptsThePublishIsAnsweredWithinTheBound) {
  for (auto manner : {test::FakeIngest::Manner::mute, test::FakeIngest::Manner::garbage}) {
    const bool mute = manner == test::FakeIngest::Manner::mute;
    SCOPED_TRACE(mute ? "mute" : "garbage");
    test::FakeIngest ingest(manner);
    ASSERT_TRUE(ingest.running());
    const auto began = std::chrono::steady_clock::now();
    CommandOutcome got =
        call("start_stream", target("rtmp://127.0.0.1:" + std::to_string(ingest.port()) + "/live", "never_accepted_key"));
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.error.find("never_accepted_key"), std::string::npos) << got.error;
    if (mute) {
      EXPECT_TRUE(got.error.starts_with("the ingest did not accept the publish within 10 s")) << got.error;
      EXPECT_GE(took, 9s);
    }
    // The ingest is asked only once the first composition has a picture:
    // the answer comes within that wait and the ingest's own limit.
    EXPECT_LT(took, ScenePipeline::kFirstPictureLimit + StreamCarrier::kAcceptLimit + 4s) << got.error;
    EXPECT_EQ(ingest.connections(), 1);
    EXPECT_TRUE(test::eventually([&] { return ingest.open_connections() == 0; }, 5s));
    JsonValue status = JsonValue::parse(ok("get_stream_status"));
    EXPECT_FALSE(status["live"].get<bool>());
    EXPECT_FALSE(info().demand.live());
    std::cout << "[ figures ] " << (mute ? "mute" : "garbage") << " ingest answered after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms: " << got.error << "\n";
  }
  EXPECT_EQ(events_->count("stream:started"), 0u);
}

// An RTMPS ingest (a TLS front before nginx-rtmp) is published to only when
// its certificate is trusted and names the address's host; otherwise the
// start answers which check failed and not a byte of the publish (so not its
// key) reaches the front. The test CA is trusted through ORVEX_TEST_CA_FILE.
TEST_F(LivePublish, AnRtmpsIngestMustProveWhoItIsBeforeTheKeyGoesOut) {
  test::TestCertificates certs;
  if (!certs.ok()) GTEST_SKIP() << "the openssl program could not make the test certificates";
  struct Case {
    const char* cert;
    bool trust_test_ca;
    std::string error;  // empty: live
  };
  const Case cases[] = {
      {"self_signed", true, std::string(kIngestNotTrusted)},
      {"trusted", false, std::string(kIngestNotTrusted)},  // the system's store knows no test CA
      {"other_name", true, std::string(kIngestForAnotherName)},
      {"trusted", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cert) + (c.trust_test_ca ? " with the test CA" : ""));
    test::ScopedEnv trust(kTestTrustFileVariable, c.trust_test_ca ? certs.ca().c_str() : nullptr);
    test::TlsFront front(certs.cert(c.cert), certs.key(c.cert), server_.port());
    ASSERT_TRUE(front.running());
    const std::size_t publishes = server_.publish_count();
    const std::string key = std::string("rtmps_key_") + c.cert;
    CommandOutcome got = call("start_stream", target("rtmps://127.0.0.1:" + std::to_string(front.port()) + "/live", key));
    JsonValue status = JsonValue::parse(ok("get_stream_status"));
    if (!c.error.empty()) {
      EXPECT_FALSE(got.ok);
      EXPECT_EQ(got.error, c.error);
      EXPECT_FALSE(status["live"].get<bool>());
      EXPECT_EQ(front.received(), "");
      EXPECT_EQ(server_.publish_count(), publishes);
      continue;
    }
    EXPECT_TRUE(got.ok) << got.error;
    EXPECT_TRUE(status["live"].get<bool>());
    ASSERT_TRUE(test::eventually([&] { return server_.publish_count() == publishes + 1; }, 10s))
        << server_.error_log();
    EXPECT_NE(front.received().find(key), std::string::npos);
    ok("stop_stream");
    EXPECT_EQ(server_.publish_count(), publishes + 1);
  }
  EXPECT_EQ(events_->count("stream:started"), 1u);
}

TEST_F(LivePublish, AKilledFfmpegEndsTheStreamAtOnceWithoutAZombie) {
  ok("start_stream", target(server_.live_url(), "killed_key"));
  const auto pid = info().child_pid;
  ASSERT_TRUE(pid);
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  const auto killed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(test::eventually([&] { return events_->count("stream:stopped") == 1; }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - killed_at, 2s);
  // Reaped: no process of that id is left, not even a zombie.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(*pid)));
  JsonValue status = JsonValue::parse(ok("get_stream_status"));
  EXPECT_FALSE(status["live"].get<bool>());
  EXPECT_EQ(status["health"], "offline");
  EXPECT_EQ(status["ingest"], nullptr);
  EXPECT_FALSE(info().running());
  const JsonValue told = last_payload("stream:stopped");
  EXPECT_EQ(told["cause"], "composition_ended") << told;
  EXPECT_TRUE(told["message"].get<std::string>().starts_with("The stream ended: its composition's ffmpeg ended")) << told;
  // End Stream after that end was told: heard again, and it ended nothing.
  ok("stop_stream");
  EXPECT_EQ(events_->count("stream:stopped"), 2u);
  EXPECT_EQ(last_payload("stream:stopped"), JsonValue(nullptr));
}

// Each stop is heard and says what it ended: nothing while idle, the stream
// at End Stream. Going live again to the address on air is a no-op that says
// so; a move to another address still moves. The canvas logged for a stream
// is the one it runs with, not the one of the engine's start.
TEST_F(LivePublish, StopsAndStartsSayWhatTheyDid) {
  test::LogCapture logs;
  ok("stop_stream");
  ASSERT_EQ(events_->count("stream:stopped"), 1u);
  EXPECT_EQ(last_payload("stream:stopped"), JsonValue(nullptr)) << "nothing was live";

  JsonValue settings = JsonValue::parse(ok("get_settings"));
  settings["output"]["width"] = 256;
  settings["output"]["height"] = 144;
  settings["output"]["fps"] = 24;
  ok("save_settings", {{"settings", settings}});
  EXPECT_EQ(ok("start_stream", target(server_.live_url(), "same_address")), "null");
  const auto canvas_lines = logs.matching("ScenePipeline: canvas=");
  ASSERT_FALSE(canvas_lines.empty());
  for (const auto& line : canvas_lines) EXPECT_NE(line.find("canvas=256x144@24 codec="), std::string::npos) << line;
  ASSERT_TRUE(test::eventually([&] { return server_.publish_count("same_address") == 1; }, 10s)) << server_.error_log();
  const std::size_t rebuilds = info().rebuilds;

  EXPECT_EQ(ok("start_stream", target(server_.live_url(), " same_address ")), "\"Already live to this address\"");
  EXPECT_EQ(events_->count("stream:started"), 1u);
  EXPECT_EQ(info().rebuilds, rebuilds);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(server_.publish_count("same_address"), 1u) << "no second publish";
  EXPECT_TRUE(logs.matching("Already publishing").empty());

  EXPECT_EQ(ok("start_stream", target(server_.live_url(), "other_address")), "null");
  EXPECT_EQ(events_->count("stream:started"), 2u);
  ASSERT_TRUE(test::eventually([&] { return server_.publish_count("other_address") == 1; }, 10s)) << server_.error_log();

  ok("stop_stream");
  EXPECT_EQ(events_->count("stream:stopped"), 2u);
  EXPECT_EQ(last_payload("stream:stopped"),
            JsonValue({{"cause", "end_stream"}, {"message", "The stream was ended with End Stream."}}));
}

// Live with edits, then the ingest dies and comes back five times and the
// stream moves to three new names: each return and each move is one new
// publish whose connection holds (no loss after it, no packet refused), a
// new viewer gets pictures and sound within 10 s, and while the ingest is
// gone the status says it is reconnecting.
TEST_F(LivePublish, EachReturnOfTheIngestAndEachMoveIsOnePublish) {
  test::LogCapture logs;
  const std::string first = "studio_returns";
  ok("start_stream", target(server_.live_url(), first));
  for (int i = 0; i < 6; ++i) {
    ok("set_active_scene", {{"sceneId", i % 2 == 0 ? "scene-b" : "scene-a"}});
    std::this_thread::sleep_for(1s);
  }
  auto status = [&] { return JsonValue::parse(ok("get_stream_status")); };
  ASSERT_TRUE(test::viewer_gets_picture_and_sound(server_.live_url() + "/" + first, 10s));
  EXPECT_EQ(status()["ingest"], "connected");

  for (int ret = 1; ret <= 5; ++ret) {
    SCOPED_TRACE("return " + std::to_string(ret));
    server_.kill();
    EXPECT_TRUE(test::eventually([&] { return status()["ingest"] == "reconnecting"; }, 10s));
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(server_.start_again());
    ASSERT_TRUE(test::eventually([&] {
      const JsonValue s = status();
      return s["ingest"] == "connected" && s["reconnect_count"] == ret;
    }, 20s)) << status();
    EXPECT_TRUE(test::viewer_gets_picture_and_sound(server_.live_url() + "/" + first, 10s));
    // Well past the span in which a loss right after the reconnect would come.
    std::this_thread::sleep_for(6s);
    EXPECT_EQ(server_.publish_count(first), static_cast<std::size_t>(ret + 1)) << server_.error_log();
  }
  for (int move = 1; move <= 3; ++move) {
    const std::string name = "studio_moved_" + std::to_string(move);
    SCOPED_TRACE(name);
    ok("start_stream", target(server_.live_url(), name));
    EXPECT_TRUE(test::viewer_gets_picture_and_sound(server_.live_url() + "/" + name, 10s));
    std::this_thread::sleep_for(6s);
    EXPECT_EQ(server_.publish_count(name), 1u) << server_.error_log();
  }
  const JsonValue last = status();
  ok("stop_stream");
  EXPECT_TRUE(last["live"].get<bool>());
  EXPECT_EQ(last["ingest"], "connected");
  // The stream's own rate, 30 pictures a second, whatever the load.
  EXPECT_GE(last["fps"].get<double>(), 20.0) << last;
  EXPECT_LE(last["fps"].get<double>(), 40.0) << last;
  EXPECT_EQ(logs.matching("connection lost").size(), 5u) << "a loss after a reconnect or a move";
  EXPECT_TRUE(logs.matching("muxer refused").empty()) << logs.matching("muxer refused").front();
  EXPECT_EQ(events_->count("stream:stopped"), 1u);
  EXPECT_EQ(last_payload("stream:stopped"),
            JsonValue({{"cause", "end_stream"}, {"message", "The stream was ended with End Stream."}}));
  std::cout << "[ figures ] publishes: " << first << " " << server_.publish_count(first) << " (1 + 5 returns), moves "
            << server_.publish_count("studio_moved_1") << "/" << server_.publish_count("studio_moved_2") << "/"
            << server_.publish_count("studio_moved_3") << "; fps " << last["fps"] << "\n";
}

// An ingest that takes the publish and lets it go a second later, each time
// it is made again, on a machine whose every core is busy (where a
// connection lives longer by the clock before it is let go): the stream
// ends within a minute, and the log and the event say why.
TEST_F(LivePublish, AnIngestThatLetsEachPublishGoEndsTheStreamWithItsCause) {
  if (!test::have_program("stress-ng")) GTEST_SKIP() << "stress-ng is not installed";
  test::LogCapture logs;
  test::TcpProxy ingest(server_.port());
  // Past the handshake and the publish (some 3.5 KiB), into the stream; then a second.
  ingest.cut_each_connection(4 * 1024, 1000ms);
  BusyMachine busy(8, 90s);
  ASSERT_TRUE(busy.running());
  const auto began = std::chrono::steady_clock::now();
  ok("start_stream", target("rtmp://127.0.0.1:" + std::to_string(ingest.port()) + "/live", "let_go_key"));
  const bool ended = test::eventually([&] { return events_->count("stream:stopped") == 1; }, 60s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  busy.end();
  std::cout << "[ figures ] beside stress-ng --cpu 8: ended after " << took.count() << " ms, "
            << ingest.connections() << " connections, " << server_.publish_count("let_go_key") << " publishes\n";
  ASSERT_TRUE(ended) << events_->all();
  const JsonValue told = last_payload("stream:stopped");
  EXPECT_EQ(told["cause"], "connection_unstable") << told;
  const std::string message = told["message"].get<std::string>();
  EXPECT_EQ(message, "The stream ended: the connection to the ingest kept failing right after each reconnect.");
  EXPECT_EQ(logs.matching(message).size(), 1u);
  EXPECT_FALSE(JsonValue::parse(ok("get_stream_status"))["live"].get<bool>());
}

// Every 100 ms, the command line and the environment of this process and of
// every process below it, looked through for any of `secrets`.
class ProcessTreeWatch {
 public:
  explicit ProcessTreeWatch(std::vector<std::string> secrets)
      : secrets_(std::move(secrets)), thread_([this] { run(); }) {}
  ~ProcessTreeWatch() { stop(); }
  void stop() {
    if (!stop_.exchange(true)) thread_.join();
  }
  // What was found ("<pid> <cmdline|environ>: <secret>"), the looks taken,
  // and the programs seen below this process.
  std::vector<std::string> found() const {
    std::lock_guard lock(mutex_);
    return found_;
  }
  int looks() const { return looks_.load(); }
  std::set<std::string> programs() const {
    std::lock_guard lock(mutex_);
    return programs_;
  }

 private:
  void run() {
    while (!stop_.load()) {
      look();
      std::this_thread::sleep_for(100ms);
    }
  }
  // Empty for a process that has gone meanwhile.
  static std::string read_proc(pid_t pid, const char* what) {
    const std::string path = "/proc/" + std::to_string(pid) + "/" + what;
    platform::sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string out;
    char buffer[4096];
    for (ssize_t n; fd && (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }
  void look() {
    std::multimap<pid_t, pid_t> children;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename();
      if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
      const pid_t pid = std::stoi(name);
      const std::string stat = read_proc(pid, "stat");
      const std::size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state;
      pid_t parent = 0;
      rest >> state >> parent;
      children.emplace(parent, pid);
    }
    std::vector<pid_t> tree = {::getpid()};
    for (std::size_t i = 0; i < tree.size(); ++i)
      for (auto [it, end] = children.equal_range(tree[i]); it != end; ++it) tree.push_back(it->second);
    std::lock_guard lock(mutex_);
    for (pid_t pid : tree) {
      const std::string cmdline = read_proc(pid, "cmdline");
      if (pid != ::getpid() && !cmdline.empty()) programs_.insert(fs::path(cmdline.c_str()).filename());
      for (const char* what : {"cmdline", "environ"}) {
        const std::string text = what == std::string_view("cmdline") ? cmdline : read_proc(pid, what);
        for (const std::string& secret : secrets_)
          if (text.find(secret) != std::string::npos)
            found_.push_back(std::to_string(pid) + " " + what + ": " + secret);
      }
    }
    ++looks_;
  }

  const std::vector<std::string> secrets_;
  mutable std::mutex mutex_;
  std::vector<std::string> found_;
  std::set<std::string> programs_;
  std::atomic<int> looks_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A dry run and then a live stream to an address with a key and credentials:
// the ffmpeg of each runs all along, and no process of the studio's tree ever
// shows a secret in its arguments or environment.
TEST_F(LivePublish, NoProcessOfTheStudioEverShowsTheKeyOrACredential) {
  const std::string url = "rtmp://tree_user:tree_pw_3141@127.0.0.1:" + std::to_string(server_.port()) +
                          "/live?token=tree_tok_2718";
  ProcessTreeWatch watch({"tree_key_1618", "tree_pw_3141", "tree_tok_2718"});
  EXPECT_EQ(JsonValue::parse(ok("stream_dry_run", target(url, "tree_key_1618"))).get<std::string>(),
            "Dry run succeeded (10s synthetic stream sent)");
  const int looks_in_the_dry_run = watch.looks();
  ok("start_stream", target(url, "tree_key_1618"));
  // Two seconds of pictures acknowledged by the ingest (a viewer of the test's
  // own would be a process of this tree with the key in its arguments).
  EXPECT_TRUE(test::eventually([&] { return JsonValue::parse(ok("get_stream_status"))["frames_sent"].get<long>() > 60; },
                               30s))
      << server_.error_log();
  ok("stop_stream");
  watch.stop();
  EXPECT_GT(looks_in_the_dry_run, 50);
  EXPECT_GT(watch.looks(), looks_in_the_dry_run + 10);
  EXPECT_TRUE(watch.programs().count("ffmpeg")) << "the children were seen";
  EXPECT_EQ(watch.found(), std::vector<std::string>{});
  EXPECT_EQ(server_.publish_count(), 2u) << server_.error_log();
}

// Addresses with credentials (the user-info, query values of any name and
// separator, percent-encoded names, the key field's key also in the path, an
// earlier key left in the path), with a key in the key field or in the path:
// none of them in the state file, the log, the status, the events or the
// export; the page gets the address back as typed; the ingest gets them all.
TEST_F(LivePublish, CredentialsInTheAddressReachTheIngestAndNothingElse) {
  const std::string host = "127.0.0.1:" + std::to_string(server_.port());
  const std::string base = "rtmp://" + host + "/live";
  struct Case {
    std::string url;
    std::string key;
    std::vector<std::string> secrets;
    std::vector<std::string> at_the_ingest;  // what nginx logs of the publish
  };
  // Short values: nginx cuts the arguments it logs at 256 bytes.
  const Case cases[] = {
      {"rtmp://cred_user:cred_pw_A1@" + host + "/live", "cred_key_A1", {"cred_user", "cred_pw_A1", "cred_key_A1"},
       {"name='cred_key_A1'"}},
      {base + "/named_b?key=&sign=SIGN_b1&pw=PW_b2&st=ST_b3&hash=HASH_b4&jwt=JWT_b5&wsSecret=WS_b6&txSecret=TX_b7&e=E_b8"
              "&expires=EXP_b9",
       "cred_key_B2",
       {"named_b", "cred_key_B2", "SIGN_b1", "PW_b2", "ST_b3", "HASH_b4", "JWT_b5", "WS_b6", "TX_b7", "E_b8", "EXP_b9"},
       {"cred_key_B2", "SIGN_b1", "EXP_b9"}},
      {"rtmp://TOKEN_only_C3@" + host + "/live/cred_key_C3?a=1;token=cred_tok_C3&%74oken=cred_enc_C3&AUTH=cred_up_C3",
       "",
       {"TOKEN_only_C3", "cred_key_C3", "cred_tok_C3", "cred_enc_C3", "cred_up_C3"},
       {"name='cred_key_C3'", "cred_tok_C3", "cred_enc_C3"}},
      // The key field's key also in the path, and an earlier key left there (which nginx refuses).
      {base + "/DOUBLEkey2121", "DOUBLEkey2121", {"DOUBLEkey2121"}, {"name='DOUBLEkey2121'"}},
      {base + "/OLDkey2222", "NEWkey2222", {"OLDkey2222", "NEWkey2222"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    test::LogCapture logs;
    const std::size_t before = server_.publish_count();
    JsonValue settings = JsonValue::parse(ok("get_settings"));
    settings["rtmp_targets"] = {{{"label", "Main"}, {"url", c.url}, {"stream_key", c.key}, {"platform", nullptr}}};
    ok("save_settings", {{"settings", settings}});
    const std::string stored = test::read_file(state_file_path());
    const JsonValue reread = JsonValue::parse(ok("get_settings"))["rtmp_targets"][0];
    EXPECT_EQ(reread["url"].get<std::string>() + reread["stream_key"].get<std::string>(), c.url + c.key);

    if (c.at_the_ingest.empty()) {
      // The library asks for the application "live/OLDkey2222", which nginx does not have: refused, in words.
      const CommandOutcome refused = call("start_stream", target(c.url, c.key));
      EXPECT_FALSE(refused.ok);
      EXPECT_TRUE(refused.error.starts_with("the ingest refused the application \"live/****\"")) << refused.error;
      std::string shown_anywhere = stored + refused.error + events_->all();
      for (const std::string& line : logs.lines()) shown_anywhere += line + "\n";
      EXPECT_FALSE(logs.matching("Starting stream").empty());
      for (const std::string& secret : c.secrets)
        EXPECT_EQ(shown_anywhere.find(secret), std::string::npos) << secret << " in " << shown_anywhere;
      continue;
    }
    ok("start_stream", target(c.url, c.key));
    const JsonValue status = JsonValue::parse(ok("get_stream_status"));
    EXPECT_TRUE(status["live"].get<bool>());
    const std::string shown = status["rtmp_url"].get<std::string>();
    EXPECT_NE(shown.find("****"), std::string::npos) << shown;
    const std::string exported = test::read_file(JsonValue::parse(ok("export_stream_diagnostics")).get<std::string>());
    EXPECT_NE(exported.find("\"rtmp_url\": \"" + shown + "\""), std::string::npos) << exported;
    EXPECT_TRUE(test::eventually([&] { return server_.publish_count() > before; }, 10s));
    ok("stop_stream");
    EXPECT_NE(events_->all().find("stream:started \"" + shown + "\""), std::string::npos) << events_->all();
    EXPECT_FALSE(logs.matching("Stream started").empty());
    const std::string ingest = server_.error_log();
    for (const std::string& arrived : c.at_the_ingest)
      EXPECT_NE(ingest.find(arrived), std::string::npos) << arrived << " not in " << ingest;
    std::string shown_anywhere = stored + shown + exported + events_->all();
    for (const std::string& line : logs.lines()) shown_anywhere += line + "\n";
    for (const std::string& secret : c.secrets)
      EXPECT_EQ(shown_anywhere.find(secret), std::string::npos) << secret << " in " << shown_anywhere;
  }
}

// The old key left as the application of a new address with a new key
// ("rtmp://host/OLDKEY"): the rule finds no credential in it, yet it is
// stored protected, and through the save, a restart of the studio on the
// file it saved and a stream to an ingest whose application bears that name,
// everything that shows the address shows its path masked and its host
// readable: the log, the settings the page gets (besides the url and the key
// it edits),
// the status, the event and the export. The ingest gets it all.
TEST_F(LivePublish, AKeyLeftAsTheApplicationIsMaskedWhereverTheAddressIsShown) {
  const std::string old_key = "OLDkeyApp_5151";
  const std::string new_key = "NEWkeyApp_5252";
  test::RtmpServer ingest("application " + old_key + " { live on; record off; }");
  ORVEX_SKIP_WITHOUT_RTMP_SERVER(ingest);
  const std::string host = "rtmp://127.0.0.1:" + std::to_string(ingest.port());
  const std::string url = host + "/" + old_key;
  test::LogCapture logs;
  auto save = [&](const std::string& to, const std::string& key) {
    JsonValue settings = JsonValue::parse(ok("get_settings"));
    settings["rtmp_targets"] = {{{"label", "Main"}, {"url", to}, {"stream_key", key}, {"platform", nullptr}}};
    ok("save_settings", {{"settings", settings}});
  };
  save(host + "/live", old_key);
  save(url, new_key);
  const std::string stored = test::read_file(state_file_path());

  StudioEngineTest::TearDown();
  start_studio(load_app_state_at_startup(), events_, engine_options());
  ASSERT_FALSE(HasFatalFailure());
  ok("set_active_scene", {{"sceneId", "scene-a"}});
  JsonValue page_target = JsonValue::parse(ok("get_settings"))["rtmp_targets"][0];
  EXPECT_EQ(page_target["url"], url) << "the page edits the address as typed";
  EXPECT_EQ(page_target["url_shown"], host + "/***");
  page_target.erase("url");
  page_target.erase("stream_key");

  ok("start_stream", target(url, new_key));
  const JsonValue status = JsonValue::parse(ok("get_stream_status"));
  EXPECT_TRUE(status["live"].get<bool>());
  EXPECT_EQ(status["rtmp_url"], host + "/****");
  const std::string exported = test::read_file(JsonValue::parse(ok("export_stream_diagnostics")).get<std::string>());
  EXPECT_NE(exported.find("\"rtmp_url\": \"" + host + "/****\""), std::string::npos) << exported;
  EXPECT_TRUE(test::eventually([&] { return ingest.publish_count(new_key) > 0; }, 10s)) << ingest.error_log();
  ok("stop_stream");
  EXPECT_NE(events_->all().find("stream:started \"" + host + "/****\""), std::string::npos) << events_->all();
  EXPECT_FALSE(logs.matching("Starting stream → " + host + "/****").empty());
  EXPECT_FALSE(logs.matching("Stream started → " + host + "/****").empty());

  std::string shown_anywhere = stored + page_target.dump() + status.dump() + exported + events_->all();
  for (const std::string& line : logs.lines()) shown_anywhere += line + "\n";
  for (const std::string& secret : {old_key, new_key})
    EXPECT_EQ(shown_anywhere.find(secret), std::string::npos) << secret << " in " << shown_anywhere;
}

// Where no private folder can be made at all (a temporary folder where any
// user could remove what is made there), Go Live, REC and the preview refuse
// with the reason, rather than start with the image sources left out.
TEST_F(LivePublish, WithoutAPrivateFolderGoLiveRecAndThePreviewRefuseWithTheReason) {
  test::TempDir open;
  ::chmod(open.path().c_str(), 0777);
  test::ScopedEnv tmpdir("TMPDIR", open.path().c_str());
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  const std::string why = " refused: cannot make a private folder: the temporary folder " + open.path().string() +
                          " cannot hold private folders: other users can remove what is in it (mode 777) (image and "
                          "page sources need a private folder)";
  struct Case {
    const char* cmd;
    JsonValue args;
    std::string error;
  };
  const Case cases[] = {
      {"start_stream", target(server_.live_url(), "no_folder_key"), "Go Live" + why},
      {"start_recording", JsonValue::object(), "REC" + why},
      {"start_preview", {{"sceneId", "scene-a"}, {"fps", 30}, {"previewWidth", 0}}, "The preview" + why},
  };
  for (const Case& c : cases) {
    CommandOutcome got = call(c.cmd, c.args);
    EXPECT_FALSE(got.ok) << c.cmd;
    EXPECT_EQ(got.error, c.error);
  }
  EXPECT_EQ(events_->count("stream:started"), 0u);
  EXPECT_EQ(server_.publish_count(), 0u);
  EXPECT_FALSE(JsonValue::parse(ok("get_stream_status"))["live"].get<bool>());
}

// The name the studio once used in the temporary folder, made first by
// another user (their folder open to all, or their link to a folder open to
// all): the studio's private folders are fresh ones of its own, so the image
// sources are on air at the ingest.
class LivePublishAfterAnotherUser : public LivePublish, public ::testing::WithParamInterface<bool> {
 protected:
  struct TakenFirst {
    explicit TakenFirst(bool link) {
      ::chmod(tmp.path().c_str(), 01777);
      fs::create_directory(open);
      ::chmod(open.c_str(), 0777);
      if (link) {
        fs::create_directory_symlink(open, name);
      } else {
        fs::create_directory(name);
        ::chmod(name.c_str(), 0777);
      }
      if (::geteuid() == 0) {
        EXPECT_EQ(::lchown(name.c_str(), 65534, 65534), 0);
        EXPECT_EQ(::chown(open.c_str(), 65534, 65534), 0);
      }
    }
    test::TempDir tmp;
    fs::path open = tmp.path() / "theirs";
    fs::path name = tmp.path() / ("orvex-" + std::to_string(::geteuid()));
  };
  TakenFirst taken_{GetParam()};
  test::ScopedEnv tmpdir_{"TMPDIR", taken_.tmp.path().c_str()};
  test::ScopedEnv runtime_{"XDG_RUNTIME_DIR", nullptr};
};

INSTANTIATE_TEST_SUITE_P(FolderOrLink, LivePublishAfterAnotherUser, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "link" : "folder"; });

TEST_P(LivePublishAfterAnotherUser, TheImageSourcesAreStillOnAir) {
  test::LogCapture logs;
  ok("start_stream", target(server_.live_url(), "taken_first_key"));
  test::StreamViewer viewer(server_.live_url() + "/taken_first_key", 64, 36);
  auto picture = viewer.picture_after(std::chrono::steady_clock::now() + 1s, 30000ms);
  ASSERT_TRUE(picture) << server_.error_log();
  EXPECT_TRUE(test::shows(*picture, 0.25, 0.25, {255, 0, 0}));  // img-a, the whole frame
  EXPECT_TRUE(test::shows(*picture, 0.75, 0.75, {0, 128, 0}));  // img-c, the overlay
  ok("stop_stream");
  EXPECT_TRUE(logs.matching("left out").empty());
  // Nothing of the studio's went into the other user's folder.
  EXPECT_TRUE(fs::is_empty(taken_.open));
  if (!GetParam()) {
    EXPECT_TRUE(fs::is_empty(taken_.name));
  }
}

}  // namespace
}  // namespace orvex
