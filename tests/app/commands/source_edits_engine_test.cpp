// The reconfiguration, filter and audio commands through the dispatcher over
// a real media engine (real ffmpeg, a test capture back end): how many
// pipeline rebuilds each causes, what the rebuilt ffmpeg runs, the rollback
// of a failed capture restart and the live restarts of the audio commands.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <regex>

#include "app/commands/command_families.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "media/engine/engine_fixtures.hpp"
#include "platform/sys/child_process.hpp"
#include "state/state_json_reader.hpp"
#include "state/state_file.hpp"
#include "support/log_capture.hpp"
#include "support/rtmp_server.hpp"
#include "support/live_ffmpeg.hpp"

namespace orvex {
namespace {

using namespace std::chrono_literals;

// Events and answers in the order they happen.
struct Journal : app::EventEmitter {
  // Events go through the same list as the answers that call() notes, so one journal shows their
  // relative order. An event reads as its name, a space and its payload.
  void emit(std::string_view name, std::string payload) override { note(std::string(name) + " " + payload); }
  void note(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  // Hands over the lines and leaves the list empty, so a check sees what was noted since the
  // previous take().
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(lines, {});
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

// A capture back end whose capture starts can run a step of the test first
// (another command's edit, made while the engine step runs).
struct HookedCaptures : CaptureServices {
  // The hook runs before the fake is asked, so whatever it changes, such as adding the source to
  // fake.failing, already applies to this same start.
  Result<CaptureHandle> start_capture_runtime(const SceneSource& source, const CaptureSizeHint& hint) override {
    if (before_start) before_start(source);
    return fake.start_capture_runtime(source, hint);
  }
  Result<BrowserCaptureStart> start_browser_capture(const std::string& url, std::uint32_t width, std::uint32_t height,
                                                    std::uint32_t fps) override {
    return fake.start_browser_capture(url, width, height, fps);
  }
  std::vector<CaptureTargetInfo> list_capture_targets(CaptureTargetKind kind) override {
    return fake.list_capture_targets(kind);
  }
  ReadinessSources readiness_sources() override { return fake.readiness_sources(); }

  test::FakeCaptureServices fake;
  // Empty by default, in which case captures start straight away. A test sets it after SetUp,
  // through captures_.
  std::function<void(const SceneSource&)> before_start;
};

// The arguments come separated by NUL bytes. With spaces in their place the whole command line
// prints in a failure message and can be searched as one text.
std::string command_line_of(pid_t pid) {
  std::string text = test::program_command_line(pid);
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

// The tests compare three copies of a source: stored() reads the shared state in memory, saved()
// the state file on disk, and in_pipeline() the engine's own copy. A command may update some of
// them and not others, so the checks name the copy they mean.
class SourceEditsOnTheEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEX_SKIP_WITHOUT_FFMPEG();
    png_ = (dir_.path() / "card.png").string();
    ASSERT_EQ(test::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=blue:s=320x180",
                         "-frames:v", "1", "-y", png_}),
              0);
    // The screen takes the lower right quarter, so the picture under it is
    // never wholly covered and stays in the composition.
    SceneSource cap = test::source_of("cap", SourceKind::screen, {{"targetId", "display:1"}});
    cap.transform = {0.5f, 0.5f, 0.5f, 0.5f, 0, 1};
    // The order matters: img, cap and mic are sources 0, 1 and 2 of the first scene, and later
    // tests reach the capture as sources[1]. The composed order is checked against it too.
    AppState state = test::state_with({test::source_of("img", SourceKind::image, {{"path", png_}}), cap,
                                       test::source_of("mic", SourceKind::audio_input)},
                                      {640, 360, 30, 1000, 128, "libx264"});
    // The engine and the shared state get the same handle, so an edit made by a command, or
    // directly by a test, is seen by both. The handle must exist before the engine, and the engine
    // before the shared state that the dispatcher takes.
    handle_ = make_app_state_handle(state);
    EngineOptions options;
    options.capture_backend = captures_;
    engine_ = std::make_shared<MediaEngine>(handle_, options);
    shared_ = SharedState::create(handle_, engine_);
    // The runner executes a task on the spot, on the calling thread. So dispatch() has finished
    // the command by the time it returns, which call() depends on.
    dispatcher_ = std::make_unique<Dispatcher>(shared_, journal_, [](std::function<void()> task) { task(); });
  }

  // Runs one command to its end and returns its outcome. The callback writes to a local by
  // reference, which holds only because the runner does not defer the task.
  CommandOutcome call(std::string_view name, JsonValue args) {
    CommandOutcome got;
    dispatcher_->dispatch(CommandCall(std::string(name), std::move(args)), [&](CommandOutcome o) {
      // Noted before the move below, which would leave the texts of the outcome unspecified.
      journal_->note("answer " + (o.ok ? o.json : o.error));
      got = std::move(o);
    });
    return got;
  }
  // A running total over the life of the engine, so tests compare it before and after a command
  // instead of expecting a fixed value.
  std::uint64_t rebuilds() const { return engine_->pipeline_info().rebuilds; }
  // Looks in the first scene only and returns a copy, so the result stays valid after the read
  // ends. An id that is not there gives a default source, not a failure.
  SceneSource stored(const std::string& id) const {
    return handle_->read([&](const AppState& s) {
      for (const SceneSource& source : s.scenes[0].sources)
        if (source.id == id) return source;
      return SceneSource{};
    });
  }
  // Parses the file again at every call, so it shows what a command really wrote out. The check is
  // an EXPECT because the ASSERT macros need a function that returns void.
  SceneSource saved(const std::string& id) const {
    auto state = state_json::read_app_state(test::read_file(state_file_path()));
    EXPECT_TRUE(state) << state.message();
    for (const SceneSource& source : state->scenes[0].sources)
      if (source.id == id) return source;
    return SceneSource{};
  }
  // What the engine composes from, which can lag behind or differ from the stored state. An
  // unknown id gives a default source here too.
  SceneSource in_pipeline(const std::string& id) const {
    for (const SceneSource& source : engine_->pipeline_info().sources)
      if (source.id == id) return source;
    return SceneSource{};
  }
  // Starts a preview of the scene (the engine is free: no call runs).
  void start_preview() {
    auto preview = engine_->start_preview("scene-a");
    ASSERT_TRUE(preview) << preview.message();
    // Kept in the fixture so that the preview outlasts this helper and runs for the rest of the
    // test.
    preview_.emplace(std::move(*preview));
    ASSERT_TRUE(engine_->pipeline_info().running());
  }

  test::TempDir dir_;
  // Takes its value from dir_, so it has to be declared after it: members are initialised in
  // declaration order and destroyed in reverse, which ends the override before the directory
  // object goes.
  test::ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  std::string png_;
  std::shared_ptr<HookedCaptures> captures_ = std::make_shared<HookedCaptures>();
  AppStateHandle handle_;
  std::shared_ptr<MediaEngine> engine_;
  SharedState shared_;
  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  std::unique_ptr<Dispatcher> dispatcher_;
  // Declared last, so it is destroyed first, while the fixture still holds the engine the preview
  // came from.
  std::optional<PreviewReceiver> preview_;
};

// The filter in the JSON form that update_source_filter takes: the settings of the kind sit beside
// its type, inside "kind".
JsonValue blur(std::string id, std::uint32_t radius, bool enabled = true) {
  return {{"id", std::move(id)}, {"name", "Blur"}, {"enabled", enabled}, {"kind", {{"type", "blur"}, {"radius", radius}}}};
}

TEST_F(SourceEditsOnTheEngine, RebuildsEachCommandCausesWhilePreviewing) {
  start_preview();
  struct Case {
    const char* cmd;
    JsonValue args;
    int rebuilds;
  };
  // The cases run in order on one state, each starting from what the last one left. The first adds
  // a sharpening with a generated id; the update finds no f1 and appends it, giving sharpen, f1.
  // Reordering by f1 alone moves it to the front and keeps the unlisted sharpening behind it: f1,
  // sharpen. The same reorder again changes nothing, hence 0 rebuilds.
  const Case cases[] = {
      {"add_source_filter", {{"sceneId", "scene-a"}, {"sourceId", "img"}, {"name", ""}, {"kind", {{"type", "sharpen"}, {"strength", 1.0}}}}, 1},
      {"update_source_filter", {{"sceneId", "scene-a"}, {"sourceId", "img"}, {"filter", blur("f1", 3)}}, 1},
      // The sharpening goes behind the blur.
      {"reorder_source_filters", {{"sceneId", "scene-a"}, {"sourceId", "img"}, {"filterIds", {"f1"}}}, 1},
      {"reorder_source_filters", {{"sceneId", "scene-a"}, {"sourceId", "img"}, {"filterIds", {"f1"}}}, 0},
      // What changes nothing the programme draws restarts nothing.
      {"remove_source_filter", {{"sceneId", "scene-a"}, {"sourceId", "img"}, {"filterId", "no-such-filter"}}, 0},
      {"set_background_mode", {{"sourceId", "elsewhere"}, {"mode", "blur"}}, 0},
      {"set_background_mode", {{"sourceId", "img"}, {"mode", "blur"}}, 0},
      {"set_noise_suppression", {{"sourceId", "img"}, {"enabled", true}}, 0},
      {"set_auto_framing", {{"sourceId", "img"}, {"enabled", false}}, 0},
      {"update_source_config", {{"sceneId", "scene-a"}, {"sourceId", "mic"}, {"config", "text"}}, 0},
      // A capture restarted feeds the running ffmpeg through the same input.
      {"set_source_capture_target", {{"sceneId", "scene-a"}, {"sourceId", "cap"}, {"targetId", "display:2"}}, 0},
      // A new picture shows at once.
      {"update_source_config", {{"sceneId", "scene-a"}, {"sourceId", "img"}, {"config", {{"path", ""}}}}, 1},
      // No stream runs: the audio commands restart nothing.
      {"set_source_audio_gain", {{"sourceId", "mic"}, {"gainDb", 3}}, 0},
      {"set_source_audio_noise_gate", {{"sourceId", "mic"}, {"thresholdDb", -30}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.args.dump());
    const std::uint64_t before = rebuilds();
    const auto pid = engine_->pipeline_info().child_pid;
    auto got = call(c.cmd, c.args);
    EXPECT_TRUE(got.ok) << got.error;
    EXPECT_EQ(rebuilds() - before, static_cast<std::uint64_t>(c.rebuilds));
    // Checks the process as well as the counter, in both directions: a rebuild must bring a new
    // ffmpeg, and no rebuild must leave the same one running.
    EXPECT_EQ(engine_->pipeline_info().child_pid != pid, c.rebuilds > 0);
  }
  // Every call notes one answer, so a single event would make the journal longer than the list of
  // cases.
  EXPECT_TRUE(journal_->take().size() == std::size(cases)) << "answers only, no event";
  // The engine's copy carries what the commands stored, the background mode aside.
  EXPECT_EQ(in_pipeline("img").filters, stored("img").filters);
  // The target change caused no rebuild, yet the engine's copy must still have moved to display:2.
  EXPECT_EQ(in_pipeline("cap").config, stored("cap").config);
  EXPECT_EQ(in_pipeline("mic").audio, stored("mic").audio);
}

TEST_F(SourceEditsOnTheEngine, FilterEditsAndANewFilterOrderReachTheRebuiltFfmpeg) {
  start_preview();
  // Adds the arguments of one command to the scene and source that all these edits share.
  auto edit = [&](const char* cmd, JsonValue extra) {
    JsonValue args = {{"sceneId", "scene-a"}, {"sourceId", "img"}};
    args.update(extra);
    auto got = call(cmd, args);
    EXPECT_TRUE(got.ok) << cmd << ": " << got.error;
  };
  // Asks for the process id every time, since a rebuild replaces the process and an id kept from
  // before would point to the old one. The pipeline must be running.
  auto line = [&] { return command_line_of(*engine_->pipeline_info().child_pid); };
  // Shows that the word is absent without a blur filter, so finding it later proves the edit
  // arrived.
  EXPECT_EQ(line().find("boxblur"), std::string::npos);

  // No f1 exists yet, so this appends it. The sharpening added next lands behind it.
  edit("update_source_filter", {{"filter", blur("f1", 7)}});
  edit("add_source_filter", {{"name", "Sharp"}, {"kind", {{"type", "sharpen"}, {"strength", 2.0}}}});
  std::string shown = line();
  // Both names must be found before their positions are compared: a missing one gives npos, the
  // largest value, and boxblur at 400 would count as lying before an absent unsharp.
  ASSERT_NE(shown.find("boxblur"), std::string::npos) << shown;
  ASSERT_NE(shown.find("unsharp"), std::string::npos) << shown;
  EXPECT_LT(shown.find("boxblur"), shown.find("unsharp"));

  // The request to add a filter carries no id, so the generated one is read back. The sharpening
  // is at index 1, behind f1.
  const std::string sharpen_id = stored("img").filters.at(1).id;
  edit("reorder_source_filters", {{"filterIds", {sharpen_id, "f1"}}});
  shown = line();
  EXPECT_LT(shown.find("unsharp"), shown.find("boxblur")) << shown;
  EXPECT_EQ(in_pipeline("img").filters.at(0).id, sharpen_id);

  // The background mode is stored only: no processing draws it.
  const auto pid = engine_->pipeline_info().child_pid;
  ASSERT_TRUE(call("set_background_mode", {{"sourceId", "img"}, {"mode", "blur"}}).ok);
  EXPECT_EQ(engine_->pipeline_info().child_pid, pid);
  EXPECT_EQ(in_pipeline("img").ai_filters.background_mode, "blur");
  EXPECT_EQ(stored("img").ai_filters.background_mode, "blur") << "the mode is stored with the source";
  EXPECT_EQ(saved("img").ai_filters.background_mode, "blur") << "and saved";
  // Switched off again, the stored mode is empty once more.
  ASSERT_TRUE(call("set_background_mode", {{"sourceId", "img"}, {"mode", ""}}).ok);
  EXPECT_EQ(saved("img").ai_filters.background_mode, "");
  EXPECT_EQ(in_pipeline("img").ai_filters.background_mode, "");

  // A filter turned off keeps its place and is skipped.
  edit("update_source_filter", {{"filter", blur("f1", 7, false)}});
  // The order is now sharpen, f1. Updating f1 by its id replaces it at index 1, where the checks
  // below look for it in the state and in the file.
  shown = line();
  EXPECT_EQ(shown.find("boxblur"), std::string::npos) << shown;
  EXPECT_NE(shown.find("unsharp"), std::string::npos) << shown;
  EXPECT_EQ(saved("img").filters.at(1), stored("img").filters.at(1));
  EXPECT_FALSE(saved("img").filters.at(1).enabled);
}

// A source of a scene that the pipeline does not compose gets its new
// capture but stays off the output, and nothing is rebuilt.
TEST_F(SourceEditsOnTheEngine, ASourceOfAnotherSceneIsRestartedButNotComposed) {
  start_preview();
  // Written straight to the state, so no command has told the engine about scene-b. The preview
  // keeps composing scene-a.
  handle_->write([](AppState& s) {
    Scene other;
    other.id = "scene-b";
    other.sources = {test::source_of("far", SourceKind::screen), test::source_of("far-img", SourceKind::image)};
    s.scenes.push_back(other);
  });
  const std::uint64_t before = rebuilds();
  // This source had no capture before. The command starts one even though no running pipeline
  // shows the source.
  auto got = call("set_source_capture_target", {{"sceneId", "scene-b"}, {"sourceId", "far"}, {"targetId", "display:3"}});
  EXPECT_TRUE(got.ok) << got.error;
  got = call("update_source_config", {{"sceneId", "scene-b"}, {"sourceId", "far-img"}, {"config", {{"path", ""}}}});
  EXPECT_TRUE(got.ok) << got.error;
  EXPECT_EQ(rebuilds(), before);
  std::vector<std::string> composed;
  for (const SceneSource& source : engine_->pipeline_info().sources) composed.push_back(source.id);
  EXPECT_EQ(composed, (std::vector<std::string>{"img", "cap", "mic"}));
  const auto ids = engine_->capture_ids();
  // Searched for by id because the capture of cap is in the list as well.
  EXPECT_NE(std::find(ids.begin(), ids.end(), "far"), ids.end());
}

// Another command's edits that land while the engine restarts the capture
// (a rename, a filter, the gain) outlive the rollback of a failed restart.
TEST_F(SourceEditsOnTheEngine, AFailedRestartPutsBackOnlyTheConfig) {
  {
    // Direct engine calls are made under the engine mutex. The block ends before call(), as the
    // command then runs on this same thread and must not find the mutex already held by it.
    std::lock_guard lock(shared_.engine->mutex());
    ASSERT_TRUE(engine_->switch_scene("scene-a"));
  }
  ASSERT_EQ(engine_->capture_ids(), std::vector<std::string>{"cap"});
  const JsonValue old_config = {{"targetId", "display:1"}, {"fps", 30}};
  // Changed after the engine took its copy, so the two now differ: the state has the extra fps,
  // the engine has the target alone. The checks at the end can then tell a restored stored config
  // from an untouched engine copy.
  handle_->write([&](AppState& s) { s.scenes[0].sources[1].config = old_config; });

  // Runs in the middle of the command, once the new config has been handed to the capture start
  // and before that start fails.
  captures_->before_start = [&](const SceneSource& source) {
    EXPECT_EQ(source.config["targetId"], "display:9");
    captures_->fake.failing.insert("cap");
    // The hook runs on the command's own thread, so this write can finish only if the command does
    // not hold the state while the capture starts.
    handle_->write([](AppState& s) {
      SceneSource& cap = s.scenes[0].sources[1];
      cap.name = "Renamed meanwhile";
      cap.filters.push_back({"f9", "Blur", true, Blur{2}});
      cap.audio.gain_db = -6.0f;
      // Saved as well, so the rollback has to keep these edits in the file and not just in memory.
      ASSERT_TRUE(save_app_state(s));
    });
  };
  auto got = call("set_source_capture_target", {{"sceneId", "scene-a"}, {"sourceId", "cap"}, {"targetId", "display:9"}});
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.error, "capture refused by the test");
  // The config is back in full, fps included, while the three edits made in between survive, in
  // memory and on disk alike. Putting back a whole copy of the source taken before the restart
  // would lose them.
  for (const SceneSource& source : {stored("cap"), saved("cap")}) {
    EXPECT_EQ(source.config, old_config);
    EXPECT_EQ(source.name, "Renamed meanwhile");
    EXPECT_EQ(source.filters.size(), 1u);
    EXPECT_EQ(source.audio.gain_db, -6.0f);
  }
  // The old capture still runs and the pipeline's copy is unchanged.
  EXPECT_EQ(engine_->capture_ids(), std::vector<std::string>{"cap"});
  EXPECT_EQ(in_pipeline("cap").config, JsonValue({{"targetId", "display:1"}}));
}

TEST_F(SourceEditsOnTheEngine, ARestartThatFailsForASourceRemovedMeanwhileReportsBothFailures) {
  test::LogCapture logs;
  // The failure can be set up front here, because the hook is needed only to take the source away.
  captures_->fake.failing.insert("cap");
  captures_->before_start = [&](const SceneSource&) {
    // Index 1 is cap, so when the start fails there is no longer a source to put the old config
    // back into.
    handle_->write([](AppState& s) { s.scenes[0].sources.erase(s.scenes[0].sources.begin() + 1); });
  };
  // The camera command goes through the same restart and rollback, although cap is a screen
  // source.
  auto got = call("set_source_camera_device", {{"sceneId", "scene-a"}, {"sourceId", "cap"}, {"deviceId", "2"}});
  // The capture failure comes first and the rollback failure follows in brackets, so the cause of
  // the whole thing is not hidden by the second error.
  EXPECT_EQ(got.error, "capture refused by the test (rollback failed: Source not found during rollback: cap)");
  auto lines = logs.matching("capture source reconfigure failed and rollback could not be persisted");
  // An ASSERT, since the checks below read lines[0].
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ERROR orvex:"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("scene_id=scene-a"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("source_id=cap"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("Source not found during rollback: cap"), std::string::npos) << lines[0];
}

TEST_F(SourceEditsOnTheEngine, AudioBlocksKeepTheRangesAndALiveStreamIsLeftAlone) {
  // Values outside the ranges are pulled to the nearest end and not refused: the gain of 1e6
  // becomes 24, the offset of 99999 becomes 5000 and the gate of 10 becomes -5.
  const JsonValue wild = {{"device_id", nullptr}, {"gain_db", 1e6},  {"mute", false}, {"monitor", true},
                          {"sync_offset_ms", 99999},
                          {"filters", {{"noise_suppression", true}, {"noise_gate_db", 10}, {"compressor", true},
                                       {"expander", false}, {"limiter", true}, {"eq_preset", "voice"}}}};
  {
    std::lock_guard lock(shared_.engine->mutex());
    // Gives the engine its copy of mic without a preview or a stream, so in_pipeline() has
    // something to show below.
    ASSERT_TRUE(engine_->switch_scene("scene-a"));
  }
  auto got = call("set_source_audio_settings", {{"sourceId", "mic"}, {"settings", wild}});
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_EQ(journal_->take(), std::vector<std::string>{"answer null"}) << "no stream: no event";
  // All three copies must hold the limited values; a limit applied to just one of them would show
  // here.
  for (const SceneSource& source : {stored("mic"), saved("mic"), in_pipeline("mic")}) {
    EXPECT_EQ(source.audio.gain_db, 24.0f);
    EXPECT_EQ(source.audio.sync_offset_ms, 5000);
    EXPECT_EQ(source.audio.filters.noise_gate_db, -5.0f);
    EXPECT_EQ(source.audio.filters.eq_preset, "voice");
    // A JSON null for the device means no device is chosen, not an empty name.
    EXPECT_FALSE(source.audio.device_id.has_value());
  }
  // The other end of the gate's range: -1000 becomes -80. The gain stays at the 24 set before, as
  // this block does not contain it.
  JsonValue low = wild["filters"];
  low["noise_gate_db"] = -1000;
  ASSERT_TRUE(call("set_source_audio_filters", {{"sourceId", "mic"}, {"filters", low}}).ok);
  EXPECT_EQ(stored("mic").audio.filters.noise_gate_db, -80.0f);
  EXPECT_EQ(stored("mic").audio.gain_db, 24.0f) << "the filters block leaves the rest";

  test::RtmpServer server;
  // Placed here so that the checks above, which need no server, still run on a machine without
  // one.
  ORVEX_SKIP_WITHOUT_RTMP_SERVER(server);
  {
    std::lock_guard lock(shared_.engine->mutex());
    auto started = engine_->start_stream(*PublishTarget::check({"local", server.live_url(), "key_abcdef", std::nullopt}));
    ASSERT_TRUE(started) << started.message();
  }
  // Drops whatever starting the stream noted, so each case below begins with an empty journal.
  journal_->take();
  struct Case {
    const char* cmd;
    JsonValue args;
  };
  // The order matters here too. The two blocks bring the wild values back, then the limiter goes
  // off, so the preset at the end really has to switch it on again. Its gain of 6 and gate of -36
  // are within range, while its offset of -9000 becomes -5000.
  const Case cases[] = {
      {"set_source_audio_settings", {{"sourceId", "mic"}, {"settings", wild}}},
      {"set_source_audio_filters", {{"sourceId", "mic"}, {"filters", wild["filters"]}}},
      // Also for a source the pipeline does not hold.
      {"set_source_audio_gain", {{"sourceId", "img"}, {"gainDb", -3}}},
      {"set_source_audio_limiter", {{"sourceId", "mic"}, {"enabled", false}}},
      // The five values of a preset at once.
      {"set_source_audio_preset",
       {{"sourceId", "mic"}, {"gainDb", 6}, {"syncOffsetMs", -9000}, {"compressor", false}, {"limiter", true},
        {"noiseGateDb", -36}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    const auto before = engine_->pipeline_info();
    auto answer = call(c.cmd, c.args);
    EXPECT_TRUE(answer.ok) << answer.error;
    // Compared with the snapshot from before the command. The counter and the process id together
    // show that the same ffmpeg carried on.
    const auto after = engine_->pipeline_info();
    // A sound change reaches the running ffmpeg's chain: nothing restarts.
    EXPECT_EQ(after.rebuilds, before.rebuilds);
    EXPECT_EQ(after.child_pid, before.child_pid);
    EXPECT_TRUE(engine_->stream_status().live);
    // Exactly one answer and nothing else: changing the sound of a live stream sends no event.
    EXPECT_EQ(journal_->take(), std::vector<std::string>{"answer null"});
  }
  // The preset set its five values (in range) and left the rest as the blocks had them.
  for (const SceneSource& source : {stored("mic"), saved("mic"), in_pipeline("mic")}) {
    EXPECT_EQ(source.audio.gain_db, 6.0f);
    EXPECT_EQ(source.audio.sync_offset_ms, -5000);
    EXPECT_FALSE(source.audio.filters.compressor);
    EXPECT_TRUE(source.audio.filters.limiter);
    EXPECT_EQ(source.audio.filters.noise_gate_db, -36.0f);
    // These last three values come from the settings block, not from the preset, which must not
    // reset what it does not name.
    EXPECT_TRUE(source.audio.monitor);
    EXPECT_TRUE(source.audio.filters.noise_suppression);
    EXPECT_EQ(source.audio.filters.eq_preset, "voice");
  }
  // A source that no scene holds is refused by name, even while a stream runs.
  EXPECT_EQ(call("set_source_audio_preset", {{"sourceId", "nobody"}, {"gainDb", 0}, {"syncOffsetMs", 0},
                                             {"compressor", false}, {"limiter", false}, {"noiseGateDb", -48}})
                .error,
            "Source not found: nobody");
  // The stream is stopped under the mutex, and before the local server it publishes to is
  // destroyed at the end of the test.
  std::lock_guard lock(shared_.engine->mutex());
  engine_->stop_stream();
}

}  // namespace
}  // namespace orvex
