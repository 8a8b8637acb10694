// Going live, recording, preview and studio mode through tools/orvex-cmd with
// the real engine: a private X server, ffmpeg, and nginx's rtmp module on
// loopback. The stream key never shows in any answer, event or log line.
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <turbojpeg.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "app/commands/command_families.hpp"
#include "app/watch/engine_link.hpp"
#include "app/shell/events.hpp"
#include "app/shell/preview_image.hpp"
#include "app/studio_core.hpp"
#include "platform/sys/child_process.hpp"
#include "support/loopback_tcp.hpp"
#include "state/state_file.hpp"
#include "support/child_pipes.hpp"
#include "support/eventually.hpp"
#include "support/rtmp_server.hpp"
#include "support/support.hpp"
#include "support/x_test_window.hpp"
#include "support/xvfb.hpp"
#include "support/live_ffmpeg.hpp"

namespace orvex {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::uint32_t kCanvasW = 640, kCanvasH = 360;
// Must never be shown or logged. The tests of this file run side by side in
// separate processes and find their ffmpeg by the key, so each process has
// its own.
const std::string kKey = "ctl_key_5fd0e1a9_" + std::to_string(::getpid());

// A scene "scene-a" with the whole screen and a small blue card, a scene
// "scene-b" with the card alone, and the output at 640 x 360, 30 fps.
AppState studio_state(const std::string& png, const fs::path& recordings) {
  AppState state = AppState::default_state();
  auto source = [](std::string id, SourceKind kind, Transform t, JsonValue config) {
    SceneSource s;
    s.id = std::move(id);
    s.name = "n-" + s.id;
    s.kind = kind;
    s.transform = t;
    s.config = std::move(config);
    return s;
  };
  Scene a{"scene-a", "A", {}};
  a.sources.push_back(source("screen-1", SourceKind::screen, {0, 0, 1, 1, 0, 1}, JsonValue::object()));
  a.sources.push_back(source("card-1", SourceKind::image, {0.75, 0, 0.25, 0.25, 0, 1}, {{"path", png}}));
  Scene b{"scene-b", "B", {}};
  b.sources.push_back(source("card-2", SourceKind::image, {0, 0, 1, 1, 0, 1}, {{"path", png}}));
  state.scenes = {a, b};
  state.active_scene_id = "scene-a";
  state.settings.output = {kCanvasW, kCanvasH, 30, 1000, 128, "libx264"};
  state.settings.recording.output_dir = recordings.string();
  return state;
}

// One orvex-cmd: requests with ids, answers matched by id, events kept in order.
class Studio {
 public:
  Studio(const fs::path& home, const std::string& err_path, const test::EnvChanges& extra = {})
      : err_path_(err_path), child_({test::orvex_cmd_path()}, env(home, extra), err_path) {}

  bool running() const { return child_.running(); }
  int pid() const { return child_.pid(); }

  // The answer line of the call as JSON ({"ok": ...} or {"error": ...}).
  nlohmann::json call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object(),
                      int timeout_ms = 60000) {
    const int id = send(cmd, args);
    return answer(id, timeout_ms);
  }
  int send(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
    const int id = next_id_++;
    nlohmann::json request = {{"cmd", cmd}, {"args", args}, {"id", id}};
    EXPECT_TRUE(child_.write_line(request.dump()));
    return id;
  }
  nlohmann::json answer(int id, int timeout_ms = 60000) {
    if (auto kept = answers_.find(id); kept != answers_.end()) {
      auto out = kept->second;
      answers_.erase(kept);
      return out;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
      auto line = child_.read_line(timeout_ms);
      if (!line) break;
      lines_.push_back(*line);
      auto json = nlohmann::json::parse(*line, nullptr, false);
      if (json.contains("event")) {
        events_.push_back(json);
        continue;
      }
      if (json.value("id", -1) == id) return json;
      answers_[json.value("id", -1)] = json;
    }
    ADD_FAILURE() << "no answer for request " << id;
    return nlohmann::json::object();
  }
  // The events of one name, in order; taken out of the record.
  std::vector<nlohmann::json> take_events(const std::string& name) {
    std::vector<nlohmann::json> out, rest;
    for (auto& e : events_) (e["event"] == name ? out : rest).push_back(e);
    events_ = rest;
    return out;
  }
  int finish() { return child_.finish(60000); }
  // Every line the tool wrote: answers, events and its log.
  std::string transcript() const {
    std::string all = test::read_file(err_path_);
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }

 private:
  static test::EnvChanges env(const fs::path& home, const test::EnvChanges& extra) {
    test::EnvChanges e = {{"APPDATA", home.string()},
                          {"HOME", home.string()},
                          {"XDG_DATA_HOME", (home / "data").string()},
                          {"XDG_CONFIG_HOME", (home / "config").string()},
                          {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                          {"NO_COLOR", "1"},
                          {"ORVEX_LOG", "debug"}};
    for (const auto& [k, v] : extra) e[k] = v;
    return e;
  }
  std::string err_path_;
  test::PipedChild child_;
  int next_id_ = 1;
  std::vector<nlohmann::json> events_;
  std::map<int, nlohmann::json> answers_;
  std::vector<std::string> lines_;
};

nlohmann::json ok_of(const nlohmann::json& answer) {
  EXPECT_TRUE(answer.contains("ok")) << answer.dump();
  return answer.value("ok", nlohmann::json());
}

nlohmann::json target(const std::string& url, const std::string& key = kKey) {
  return {{"target", {{"label", "local"}, {"url", url}, {"stream_key", key}}}};
}

struct Probed {
  std::set<std::string> codecs;
  int width = 0, height = 0;
  long video_frames = -1;
};

Probed read_probe(const std::string& text) {
  Probed p;
  auto json = nlohmann::json::parse(text.substr(std::min(text.find('{'), text.size())), nullptr, false);
  if (!json.is_object()) return p;
  for (const auto& s : json["streams"]) {
    p.codecs.insert(s.value("codec_name", ""));
    if (s.value("codec_type", "") == "video") {
      p.width = s.value("width", 0);
      p.height = s.value("height", 0);
      if (s.contains("nb_read_frames")) p.video_frames = std::stol(s["nb_read_frames"].get<std::string>());
    }
  }
  return p;
}

class StudioControl : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEX_SKIP_WITHOUT_FFMPEG(test::FfmpegUse::with_ffprobe);
    if (!xvfb_.ok()) GTEST_SKIP() << "Xvfb did not start";
    png_ = (home_.path() / "card.png").string();
    ASSERT_EQ(test::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=blue:s=160x90",
                         "-frames:v", "1", "-y", png_}),
              0);
    recordings_ = home_.path() / "recordings";
    save(studio_state(png_, recordings_));
  }

  void save(const AppState& state) {
    test::ScopedEnv appdata("APPDATA", home_.path().c_str());
    test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
    ASSERT_TRUE(save_app_state(state).ok());
  }
  nlohmann::json saved_state() {
    return nlohmann::json::parse(test::read_file(home_.path() / "orvex" / "state.json"), nullptr, false);
  }
  std::string err_path(const std::string& name) { return (home_.path() / (name + ".err")).string(); }
  // What the tests wrote and read back must never hold the key.
  void expect_key_never_shown(const Studio& studio) {
    const std::string all = studio.transcript();
    EXPECT_NE(all.find("Starting"), std::string::npos) << "the log was captured";
    EXPECT_EQ(all.find("ctl_key_5fd0e1a9"), std::string::npos) << all;
    EXPECT_EQ(all.find("5fd0e1a9"), std::string::npos);
  }

  test::Xvfb xvfb_{1280, 720};
  test::TempDir home_;
  std::string png_;
  fs::path recordings_;
};

TEST_F(StudioControl, GoesLiveReadsBackItsStatusSurvivesAKilledFfmpegAndStops) {
  test::RtmpServer server;
  ORVEX_SKIP_WITHOUT_RTMP_SERVER(server);
  test::TestWindow red({.x = 0, .y = 0, .width = 1280, .height = 720, .rgb = 0xff0000, .title = "red"});
  Studio studio(home_.path(), err_path("live"));
  ASSERT_TRUE(studio.running());
  const std::string url = server.live_url();
  const std::string publish = url + "/" + kKey;

  // Before any stream: offline, every key.
  EXPECT_EQ(ok_of(studio.call("get_stream_status")).dump(),
            R"({"bitrate_kbps":0,"composed_fps":0.0,"degraded_silent_audio":false,"degraded_software_codec":false,"dropped_frames":0,)"
            R"("dropped_since_reconnect":0,)"
            R"("duration_secs":0,"fps":0.0,"frames_sent":0,"health":"offline","ingest":null,)"
            R"("last_reconnect_secs_ago":null,"live":false,"on_air_note":null,"reconnect_count":0,"rtmp_url":null})");

  EXPECT_NE(studio.transcript().find(
                R"("ok":{"live":false,"health":"offline","bitrate_kbps":0,"frames_sent":0,"dropped_frames":0,)"
                R"("reconnect_count":0,"last_reconnect_secs_ago":null,"degraded_silent_audio":false,)"
                R"("degraded_software_codec":false,"duration_secs":0,"rtmp_url":null,"ingest":null,"fps":0.0,"on_air_note":null,)"
                R"("dropped_since_reconnect":0,"composed_fps":0.0}})"),
            std::string::npos);

  // A target the check refuses never becomes ffmpeg's output.
  for (const auto& [bad_url, text] : std::vector<std::pair<std::string, std::string>>{
           {(home_.path() / "out.flv").string(), "RTMP URL must start with rtmp:// or rtmps://"},
           {"file:///tmp/x.flv", "RTMP URL must start with rtmp:// or rtmps://"},
           {"-y", "RTMP URL must start with rtmp:// or rtmps://"},
           {"  ", "RTMP URL is required"}}) {
    EXPECT_EQ(studio.call("start_stream", target(bad_url))["error"], text) << bad_url;
  }
  EXPECT_EQ(studio.call("start_stream", target(url, "abc def"))["error"], "Stream key contains control characters or spaces");
  EXPECT_FALSE(fs::exists(home_.path() / "out.flv"));
  EXPECT_TRUE(studio.take_events("stream:started").empty());
  EXPECT_FALSE(ok_of(studio.call("get_stream_status"))["live"].get<bool>());

  // The page's road: a preview of the scene, then live with it.
  EXPECT_EQ(ok_of(studio.call("start_preview", {{"sceneId", "scene-a"}, {"fps", 30}, {"previewWidth", 0}})),
            "orvex-preview://localhost/frame");
  ASSERT_TRUE(studio.call("start_stream", target(url)).contains("ok"));
  auto started = studio.take_events("stream:started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["payload"], url);

  std::string probe;
  ASSERT_EQ(test::probe_live_stream(publish, "stream=codec_type,codec_name,width,height", &probe), 0)
      << probe << server.error_log();
  Probed p = read_probe(probe);
  EXPECT_EQ(p.codecs, (std::set<std::string>{"h264", "aac"})) << probe;
  EXPECT_EQ(p.width, int(kCanvasW));
  EXPECT_EQ(p.height, int(kCanvasH));

  auto first = ok_of(studio.call("get_stream_status"));
  EXPECT_TRUE(first["live"].get<bool>());
  // Healthy once the frames reach the ingest at the output rate; on a busy
  // machine the first seconds may read degraded or recovering, as delivered.
  nlohmann::json health;
  EXPECT_TRUE(test::eventually(
      [&] {
        health = ok_of(studio.call("get_stream_status"));
        return health["health"] == "healthy";
      },
      30s))
      << health.dump();
  EXPECT_EQ(first["bitrate_kbps"], 1000);
  EXPECT_EQ(first["rtmp_url"], url);
  nlohmann::json later;
  EXPECT_TRUE(test::eventually(
      [&] {
        later = ok_of(studio.call("get_stream_status"));
        return later["frames_sent"].get<long>() > first["frames_sent"].get<long>() + 30 &&
               later["duration_secs"].get<long>() > first["duration_secs"].get<long>();
      },
      20s))
      << later.dump();

  // A preview started while live joins the running graph: same ffmpeg.
  auto pids = test::live_ffmpeg_pids(studio.pid());
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(ok_of(studio.call("start_preview", {{"sceneId", "scene-a"}, {"fps", 15}, {"previewWidth", 480}})).is_string());
  EXPECT_EQ(test::live_ffmpeg_pids(studio.pid()), pids);
  EXPECT_TRUE(ok_of(studio.call("get_stream_status"))["live"].get<bool>());

  // Killed from outside: within 2 s not live and offline.
  ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
  nlohmann::json after_kill;
  EXPECT_TRUE(test::eventually(
      [&] {
        after_kill = ok_of(studio.call("get_stream_status"));
        return !after_kill["live"].get<bool>() && after_kill["health"] == "offline";
      },
      2s))
      << after_kill.dump();
  EXPECT_TRUE(after_kill["rtmp_url"].is_null());
  // The page heard of the end; a stop after it succeeds and says so again.
  std::size_t told = 0;
  EXPECT_TRUE(test::eventually(
      [&] {
        (void)studio.call("get_stream_status");  // reads what the studio wrote meanwhile
        told += studio.take_events("stream:stopped").size();
        return told > 0;
      },
      2s));
  EXPECT_EQ(told, 1u);
  EXPECT_TRUE(studio.call("stop_stream").contains("ok"));
  EXPECT_EQ(studio.take_events("stream:stopped").size(), 1u);

  // The next start works.
  ASSERT_TRUE(studio.call("start_stream", target(url)).contains("ok"));
  EXPECT_EQ(studio.take_events("stream:started").size(), 1u);
  EXPECT_TRUE(ok_of(studio.call("get_stream_status"))["live"].get<bool>());
  ASSERT_EQ(test::probe_live_stream(publish, "stream=codec_type,codec_name", &probe), 0) << probe;

  // A stop ends ffmpeg; the status reads not live.
  EXPECT_TRUE(studio.call("stop_stream").contains("ok"));
  EXPECT_EQ(studio.take_events("stream:stopped").size(), 1u);
  EXPECT_FALSE(ok_of(studio.call("get_stream_status"))["live"].get<bool>());
  EXPECT_TRUE(test::eventually([&] { return test::live_ffmpeg_pids(studio.pid()).empty(); }, 5s));
  EXPECT_TRUE(studio.call("stop_preview").contains("ok"));
  EXPECT_EQ(studio.finish(), 0);
  expect_key_never_shown(studio);
}

// What ffprobe counts in a finished recording file.
Probed probe_file(const fs::path& file) {
  std::string out;
  test::run({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
             "stream=codec_type,codec_name,width,height,nb_read_frames", "-of", "json", file.string()},
            &out);
  return read_probe(out);
}

TEST_F(StudioControl, RecordsMkvAndMp4WithoutStreamOrPreview) {
  for (const std::string format : {"mkv", "mp4"}) {
    SCOPED_TRACE(format);
    AppState state = studio_state(png_, recordings_ / format);
    state.settings.recording.format = format;
    save(state);
    Studio studio(home_.path(), err_path("rec-" + format));
    ASSERT_TRUE(studio.running());
    const auto asked = std::chrono::steady_clock::now();
    auto path = ok_of(studio.call("start_recording"));
    ASSERT_TRUE(path.is_string());
    EXPECT_EQ(fs::path(path.get<std::string>()).extension(), "." + format);
    auto started = studio.take_events("recording:started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]["payload"], path);
    EXPECT_EQ(studio.call("start_recording")["error"], "Recording already in progress");

    // A second of pictures and two of REC, however long a busy machine's
    // composition takes to bring its first pictures.
    nlohmann::json status;
    EXPECT_TRUE(test::eventually([&] {
      status = ok_of(studio.call("get_recording_status"));
      return status.value("frames_written", 0L) > 30 && status.value("duration_secs", 0) >= 2;
    }, 60s)) << status.dump();
    EXPECT_TRUE(status["active"].get<bool>());
    EXPECT_EQ(status["path"], path);

    EXPECT_TRUE(studio.call("stop_recording").contains("ok"));
    // The studio's press and stop both fall between the call and the answer.
    const double window = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    EXPECT_EQ(studio.take_events("recording:stopped").size(), 1u);
    EXPECT_EQ(ok_of(studio.call("get_recording_status")).dump(),
              R"({"active":false,"duration_secs":0,"frames_dropped":0,"frames_written":0,"path":null})");
    // The answer line keeps the writer's member order.
    EXPECT_NE(studio.transcript().find(
                  R"("ok":{"active":false,"path":null,"duration_secs":0,"frames_written":0,"frames_dropped":0}})"),
              std::string::npos);
    EXPECT_EQ(studio.finish(), 0);  // the end of input lets the file finish

    Probed p = probe_file(path.get<std::string>());
    EXPECT_EQ(p.codecs, (std::set<std::string>{"h264", "aac"}));
    EXPECT_EQ(p.width, int(kCanvasW));
    EXPECT_EQ(p.height, int(kCanvasH));
    // The file lasts from the press to the stop at 30 fps: all the status
    // counted, and no more than the time from the start's call to the stop's
    // answer allows, however long the studio took to answer on a busy machine.
    const long written = status["frames_written"].get<long>();
    EXPECT_GE(p.video_frames, written);
    EXPECT_LE(p.video_frames, static_cast<long>(window * 30 * 1.05) + 30) << window << " s";
  }
}

TEST_F(StudioControl, ARecordingWhoseFfmpegFailsAnswersTheFailureAndLeavesNoFile) {
  // An ffmpeg that runs for everything but the recording, which it refuses.
  const fs::path bin = home_.path() / "bin";
  fs::create_directories(bin);
  const std::string real = [] {
    std::string out;
    test::run({"sh", "-c", "command -v ffmpeg"}, &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }();
  test::write_file(bin / "ffmpeg", "#!/bin/sh\nfor a in \"$@\"; do\n  [ \"$a\" = pipe:0 ] && { echo \"Error opening "
                                   "output: Permission denied\" >&2; exit 1; }\ndone\nexec " +
                                       real + " \"$@\"\n");
  fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
  const std::string path_env = bin.string() + ":" + std::getenv("PATH");
  Studio studio(home_.path(), err_path("rec-fail"), {{"PATH", path_env}});
  ASSERT_TRUE(studio.running());
  auto failed = studio.call("start_recording");
  ASSERT_TRUE(failed.contains("error")) << failed.dump();
  EXPECT_NE(failed["error"].get<std::string>().find("Permission denied"), std::string::npos) << failed.dump();
  EXPECT_TRUE(studio.take_events("recording:started").empty());
  EXPECT_FALSE(ok_of(studio.call("get_recording_status"))["active"].get<bool>());
  // Not "already in progress": a failed start leaves the engine idle.
  EXPECT_TRUE(studio.call("start_recording").contains("error"));
  EXPECT_EQ(studio.finish(), 0);
  std::vector<fs::path> left;
  if (fs::exists(recordings_))
    for (const auto& e : fs::directory_iterator(recordings_)) left.push_back(e.path());
  EXPECT_TRUE(left.empty()) << left.front();
}

TEST_F(StudioControl, StudioModeCutsAndSwapsWithEventsAndSavedIds) {
  Studio studio(home_.path(), err_path("studio"));
  ASSERT_TRUE(studio.running());
  EXPECT_EQ(studio.call("cut_to_program")["error"], "Studio mode not active");
  EXPECT_EQ(studio.call("swap_preview_program")["error"], "Studio mode not active");

  EXPECT_TRUE(ok_of(studio.call("enable_studio_mode", {{"previewSceneId", "scene-b"}})).is_null());
  auto enabled = studio.take_events("studio:enabled");
  ASSERT_EQ(enabled.size(), 1u);
  EXPECT_TRUE(enabled[0]["payload"].is_null());
  EXPECT_EQ(saved_state()["studio_mode"], true);
  EXPECT_EQ(saved_state()["studio_preview_scene_id"], "scene-b");

  // A cut puts the preview on programme and the programme in the preview.
  EXPECT_TRUE(studio.call("cut_to_program").contains("ok"));
  auto changed = studio.take_events("scene:active_changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0]["payload"], "scene-b");
  EXPECT_EQ(saved_state()["active_scene_id"], "scene-b");
  EXPECT_EQ(saved_state()["studio_preview_scene_id"], "scene-a");

  // A swap brings the first arrangement back.
  EXPECT_TRUE(studio.call("swap_preview_program").contains("ok"));
  changed = studio.take_events("scene:active_changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0]["payload"], "scene-a");
  EXPECT_EQ(saved_state()["active_scene_id"], "scene-a");
  EXPECT_EQ(saved_state()["studio_preview_scene_id"], "scene-b");

  // While previewing, a cut composes the new programme scene.
  ASSERT_TRUE(ok_of(studio.call("start_preview", {{"sceneId", "scene-a"}, {"fps", 30}, {"previewWidth", 0}})).is_string());
  EXPECT_TRUE(studio.call("cut_to_program").contains("ok"));
  EXPECT_EQ(studio.take_events("scene:active_changed").at(0)["payload"], "scene-b");
  EXPECT_TRUE(studio.call("stop_preview").contains("ok"));

  EXPECT_TRUE(studio.call("disable_studio_mode").contains("ok"));
  EXPECT_EQ(studio.take_events("studio:disabled").size(), 1u);
  EXPECT_EQ(saved_state()["studio_mode"], false);
  EXPECT_TRUE(saved_state()["studio_preview_scene_id"].is_null());
  EXPECT_EQ(studio.call("cut_to_program")["error"], "Studio mode not active");
  // Disabling again still succeeds and says so.
  EXPECT_TRUE(studio.call("disable_studio_mode").contains("ok"));
  EXPECT_EQ(studio.take_events("studio:disabled").size(), 1u);

  // Transitions are stored and read back, 0 ms included; an unknown kind is refused.
  for (const auto& [kind, ms] : std::vector<std::pair<std::string, long>>{{"fade", 750}, {"slide_left", 0}}) {
    EXPECT_TRUE(studio.call("set_transition_config", {{"config", {{"kind", kind}, {"duration_ms", ms}}}}).contains("ok"));
    auto settings = ok_of(studio.call("get_settings"));
    EXPECT_EQ(settings["transition"], (nlohmann::json{{"kind", kind}, {"duration_ms", ms}}));
    EXPECT_EQ(saved_state()["settings"]["transition"], (nlohmann::json{{"kind", kind}, {"duration_ms", ms}}));
  }
  EXPECT_TRUE(studio.call("set_transition_config", {{"config", {{"kind", "wipe"}, {"duration_ms", 5}}}}).contains("error"));
  EXPECT_EQ(studio.finish(), 0);
}

TEST_F(StudioControl, ValidateAndDryRunTargets) {
  test::RtmpServer server;
  ORVEX_SKIP_WITHOUT_RTMP_SERVER(server);
  // A listener that takes the connection and never says a word.
  auto silent = test::LoopbackListener::open();
  ASSERT_TRUE(silent);
  std::atomic<bool> stop{false};
  std::jthread holder([&] {
    std::vector<test::TcpConnection> held;
    while (!stop) {
      auto got = silent->accept_for(100ms);
      if (got && got->has_value()) held.push_back(std::move(**got));
    }
  });
  struct StopHolder {
    std::atomic<bool>& stop;
    ~StopHolder() { stop = true; }
  } stop_holder{stop};
  Studio studio(home_.path(), err_path("dry"));
  ASSERT_TRUE(studio.running());

  struct Case {
    nlohmann::json args;
    bool ok;
    std::string text;  // the whole answer, or for failures its beginning
  };
  const std::string live = server.live_url();
  const std::string refusing = "rtmp://127.0.0.1:" + std::to_string(server.port()) + "/nosuchapp";
  const std::string mute = "rtmp://127.0.0.1:" + std::to_string(silent->port()) + "/live";
  const std::vector<Case> validate = {
      {target("", kKey), false, "RTMP URL is required"},
      {target(live, " "), false, "Stream key is required"},
      {target("http://x", kKey), false, "RTMP URL must start with rtmp:// or rtmps://"},
      {target(live, "12345"), false, "Stream key appears too short"},
      {target(live, kKey), true, "Target looks valid"},
      {target("rtmps://live.twitch.tv", kKey), true,
       "Target looks valid (added '/app' path for provider compatibility, using secure RTMPS transport)"},
  };
  for (const auto& c : validate) {
    auto got = studio.call("validate_stream_target", c.args);
    EXPECT_EQ(c.ok ? got.value("ok", nlohmann::json()) : got.value("error", nlohmann::json()), c.text) << got.dump();
    // A dry run whose target fails the check answers the same text at once.
    if (!c.ok) {
      EXPECT_EQ(studio.call("stream_dry_run", c.args)["error"], c.text);
    }
  }
  // What a publish refuses, the check refuses with the same text, and the
  // dry run's ffmpeg never sees it.
  const std::vector<Case> unsafe = {
      {target("rtmp:///live", kKey), false, "RTMP URL has no host"},
      {target(live + " live=1", kKey), false, "RTMP URL contains control characters or spaces"},
      {target(live, "k3y with spaces"), false, "Stream key contains control characters or spaces"},
  };
  for (const auto& c : unsafe) {
    EXPECT_EQ(studio.call("validate_stream_target", c.args)["error"], c.text) << c.args.dump();
    EXPECT_EQ(studio.call("stream_dry_run", c.args)["error"], c.text);
  }

  // Three dry runs at once: a good ingest, one that refuses the application
  // (and with it the key, given with leading "/"), one that never answers
  // (told within the publish's own bound).
  const int good = studio.send("stream_dry_run", target(live + "/", kKey));
  const int refused = studio.send("stream_dry_run", target(refusing, "//" + kKey));
  const int silent_run = studio.send("stream_dry_run", target(mute, kKey));
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(studio.answer(good)["ok"], "Dry run succeeded (10s synthetic stream sent)");
  auto refused_answer = studio.answer(refused)["error"].get<std::string>();
  EXPECT_TRUE(refused_answer.starts_with("Dry run failed: the ingest did not take the publish")) << refused_answer;
  EXPECT_EQ(refused_answer.find(kKey), std::string::npos) << refused_answer;
  auto silent_answer = studio.answer(silent_run, 40000)["error"].get<std::string>();
  EXPECT_TRUE(silent_answer.starts_with("Dry run timed out")) << silent_answer;
  // The page gives up at 25 s; the run ends well before.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 22s);
  EXPECT_EQ(studio.finish(), 0);
  const std::string all = studio.transcript();
  EXPECT_EQ(all.find("5fd0e1a9"), std::string::npos) << all;
}

// The preview path of the page, in process: the command starts the preview,
// the forwarder fills the slot, the scheme's answer is the JPEG.
TEST_F(StudioControl, PreviewPicturesReachThePreviewSchemeAsSceneJpegs) {
  test::TestWindow red({.x = 0, .y = 0, .width = 1280, .height = 720, .rgb = 0xff0000, .title = "red"});
  test::ScopedEnv appdata("APPDATA", home_.path().c_str());
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  StudioCoreOptions options;
  options.engine = media_engine_hooks();
  auto core = StudioCore::start(std::make_shared<NullEventEmitter>(), std::move(options));
  auto call = [&](std::string_view name, const JsonValue& args) {
    std::promise<CommandOutcome> done;
    auto got = done.get_future();
    core->dispatcher().dispatch(CommandCall{std::string(name), args},
                                [&](CommandOutcome o) { done.set_value(std::move(o)); });
    return got.get();
  };
  auto started = call("start_preview", JsonValue{{"sceneId", "scene-a"}, {"fps", 30}, {"previewWidth", 1280}});
  ASSERT_TRUE(started.ok) << started.error;
  EXPECT_EQ(started.json, "\"orvex-preview://localhost/frame\"");

  auto decode = [](const std::vector<std::uint8_t>& jpeg, int& w, int& h, std::vector<std::uint8_t>& rgb) {
    tjhandle tj = tjInitDecompress();
    int sub = 0, space = 0;
    bool ok = tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &sub, &space) == 0;
    if (ok) {
      rgb.resize(std::size_t(w) * h * 3);
      ok = tjDecompress2(tj, jpeg.data(), jpeg.size(), rgb.data(), w, 0, h, TJPF_RGB, 0) == 0;
    }
    tjDestroy(tj);
    return ok;
  };
  auto pixel_is = [](const std::vector<std::uint8_t>& rgb, int w, int x, int y, int r, int g, int b) {
    const std::uint8_t* p = &rgb[(std::size_t(y) * w + x) * 3];
    auto near = [](int a, int e) { return a > e - 50 && a < e + 50; };
    return near(p[0], r) && near(p[1], g) && near(p[2], b);
  };
  int pictures = 0;
  EXPECT_TRUE(test::eventually(
      [&] {
        auto response = app::preview_image_response(*core->shared().preview_jpeg);
        EXPECT_EQ(response.content_type, "image/jpeg");
        if (response.body.empty()) return false;
        int w = 0, h = 0;
        std::vector<std::uint8_t> rgb;
        if (!decode(response.body, w, h, rgb)) return false;
        EXPECT_EQ(w, 480);
        EXPECT_EQ(h, 270);
        // The red screen fills the canvas; the blue card sits top right.
        if (pixel_is(rgb, w, 100, 200, 255, 0, 0) && pixel_is(rgb, w, 420, 30, 0, 0, 255)) ++pictures;
        return pictures >= 1;
      },
      20s))
      << "no picture showed the scene";
  EXPECT_TRUE(call("stop_preview", JsonValue::object()).ok);
  core->drain();
  stop_engine_children(*core->shared().engine);
}

}  // namespace
}  // namespace orvex
