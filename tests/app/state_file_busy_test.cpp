// A save that waits for the state file never holds the show: with the
// folder's lock held by another process, idle and while live to a real
// nginx-rtmp on loopback, the reads answer at once, a switch and an add
// answer that the file is busy, Stop stops, and the next save writes it all.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/studio_core.hpp"
#include "app/watch/engine_link.hpp"
#include "media/engine/media_engine.hpp"
#include "state/model.hpp"
#include "support/event_recorder.hpp"
#include "support/eventually.hpp"
#include "support/live_ffmpeg.hpp"
#include "support/lock_holder.hpp"
#include "support/rtmp_server.hpp"
#include "support/support.hpp"
#include "app/studio_engine_fixture.hpp"

namespace orvex {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Answered {
  CommandOutcome outcome;
  Clock::duration took;
};

class BusyStateFile : public test::StudioEngineTest {
 protected:
  void SetUp() override {
    ORVEX_SKIP_WITHOUT_FFMPEG();
    AppState state = AppState::default_state();
    state.scenes.clear();
    for (const char* colour : {"red", "blue"}) {
      const std::string path = (dir_.path() / (std::string(colour) + ".png")).string();
      ASSERT_EQ(test::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                           std::string("color=c=") + colour + ":s=64x64", "-frames:v", "1", "-y", path}),
                0);
      SceneSource image;
      image.id = std::string("img-") + colour;
      image.name = image.id;
      image.kind = SourceKind::image;
      image.transform = {0, 0, 1, 1, 0, 1};
      image.config = {{"path", path}};
      state.scenes.push_back(Scene{std::string("scene-") + colour, colour, {image}});
    }
    state.active_scene_id = "scene-red";
    state.settings.output.width = 320;
    state.settings.output.height = 180;
    state.settings.output.fps = 30;
    state.settings.output.video_bitrate = 800;
    start_studio(state, events_);
    if (HasFatalFailure()) return;
    ok("set_active_scene", {{"sceneId", "scene-red"}});  // the file exists, the programme shows red
  }

  fs::path folder() const { return dir_.path() / "orvex"; }

  // Sends a call; the future gives its answer and how long it took.
  std::future<Answered> send(const std::string& name, JsonValue args = JsonValue::object()) {
    auto done = std::make_shared<std::promise<Answered>>();
    auto answer = done->get_future();
    const auto sent = Clock::now();
    core_->dispatcher().dispatch(CommandCall(name, std::move(args)), [done, sent](CommandOutcome o) {
      done->set_value(Answered{std::move(o), Clock::now() - sent});
    });
    return answer;
  }

  // With the lock held elsewhere: the reads within 2 s, the switch and the
  // add within 6 s with the busy text, Stop (when live) within 6 s; the
  // changes stay in memory, and once the lock is free the next save writes them.
  void answers_while_the_lock_is_held(bool live) {
    test::LockHolder holder(folder() / "state.lock");
    if (!holder.holding()) GTEST_SKIP() << "flock (util-linux) is not installed or took no lock";
    ok("get_stream_status");  // as the page polls it all along
    auto switched = send("set_active_scene", {{"sceneId", "scene-blue"}});
    auto added = send("add_source", {{"sceneId", "scene-blue"}, {"kind", "text"}, {"name", "Added while busy"}});
    auto scenes = send("get_scenes");
    auto status = send("get_stream_status");
    // The save waits 3 s at most, beside the engine's own work on the switch
    // and the add, not after it.
    const auto change_bound = 6s;
    std::string took;  // shown with the test's output, for the record
    auto note = [&](const char* name, const Answered& got) {
      took += fmt::format(" {} {} ms", name, std::chrono::duration_cast<std::chrono::milliseconds>(got.took).count());
    };
    for (auto* read : {&scenes, &status}) {
      Answered got = read->get();
      note(read == &scenes ? "get_scenes" : "get_stream_status", got);
      EXPECT_TRUE(got.outcome.ok) << got.outcome.error;
      EXPECT_LT(got.took, 2s);
      if (live && read == &status) {
        EXPECT_NE(got.outcome.json.find("\"live\":true"), std::string::npos) << got.outcome.json;
      }
    }
    // Sent while the two saves still wait for the file.
    std::future<Answered> stopped;
    if (live) stopped = send("stop_stream");
    for (auto* change : {&switched, &added}) {
      Answered got = change->get();
      note(change == &switched ? "set_active_scene" : "add_source", got);
      EXPECT_FALSE(got.outcome.ok);
      EXPECT_TRUE(got.outcome.error.starts_with("the state file is busy: ")) << got.outcome.error;
      EXPECT_LT(got.took, change_bound);
    }
    if (live) {
      Answered got = stopped.get();
      note("stop_stream", got);
      EXPECT_TRUE(got.outcome.ok) << got.outcome.error;
      EXPECT_LT(got.took, change_bound);
    }

    std::printf("[ figures ] answers while the lock was held (%s):%s\n", live ? "live" : "idle", took.c_str());

    // In memory, and on the programme: the switch and the add took effect.
    EXPECT_EQ(ok("get_active_scene"), "\"scene-blue\"");
    EXPECT_NE(ok("get_scenes").find("Added while busy"), std::string::npos);
    holder.release();
    ok("rename_scene", {{"sceneId", "scene-red"}, {"newName", "Red"}});
    JsonValue saved = JsonValue::parse(test::read_file(folder() / "state.json"));
    EXPECT_EQ(saved["active_scene_id"], "scene-blue");
    EXPECT_EQ(saved["scenes"][0]["name"], "Red");
    EXPECT_NE(saved["scenes"][1].dump().find("Added while busy"), std::string::npos) << saved.dump();
  }

  test::TempDir dir_;
  test::ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  test::ScopedEnv data_{"XDG_DATA_HOME", (dir_.path() / "data").c_str()};
  test::ScopedEnv no_bus_{"DBUS_SESSION_BUS_ADDRESS", nullptr};
  std::shared_ptr<test::EventRecorder> events_ = std::make_shared<test::EventRecorder>();
};

TEST_F(BusyStateFile, IdleTheShowAnswersWhileAnotherProcessHoldsTheLock) { answers_while_the_lock_is_held(false); }

TEST_F(BusyStateFile, LiveTheShowAnswersAndGoesOnWhileAnotherProcessHoldsTheLock) {
  test::RtmpServer server;
  ORVEX_SKIP_WITHOUT_RTMP_SERVER(server);
  ok("start_stream", {{"target", {{"label", "local"}, {"url", server.live_url()}, {"stream_key", "busy_key"},
                                  {"platform", nullptr}}}});
  ASSERT_TRUE(test::eventually([&] { return server.publish_count("busy_key") == 1; }, 30s)) << server.error_log();
  answers_while_the_lock_is_held(true);
  // One publish from start to Stop: the wait cost the viewers no reconnect.
  EXPECT_EQ(server.publish_count("busy_key"), 1u) << server.error_log();
}

}  // namespace
}  // namespace orvex
