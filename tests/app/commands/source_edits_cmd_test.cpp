// The reconfiguration, filter and audio commands through tools/orvex-cmd
// with a stored state: the exact answers, what the state and its file hold
// afterwards, and the log lines of the engine steps.
#include <gtest/gtest.h>

#include <regex>

#include "state/state_json_reader.hpp"
#include "state/model.hpp"
#include "state/state_file.hpp"
#include "support/child_pipes.hpp"
#include "support/support.hpp"
#include "support/xvfb.hpp"

namespace orvex {
namespace {

// Sends edit commands for sources to a runner child and compares three views of the result: the
// answer line, the scenes as the child holds them, and the state file on disk. The small builders
// make the stored state, which has to be saved before the child starts. In the fixture ask() sends
// one request and reads one line, scenes() asks the child and saved() reads the file. The steps of
// a test share one child, so each starts from what the earlier ones left. The log is read after
// finish(), when the child has ended.
SceneSource source(std::string id, SourceKind kind, JsonValue config = JsonValue::object()) {
  SceneSource s;
  s.id = std::move(id);
  s.name = "name-" + s.id;
  s.kind = kind;
  s.transform = {0, 0, 1, 1, 0, 1};
  s.config = std::move(config);
  return s;
}

// The stored filters are Sharpen with strength 1, while the updates in the filter test send
// strength 2, so a replaced filter differs from a stored one in more than its name.
SourceFilter filter(std::string id, std::string name = "F", bool enabled = true) {
  return {std::move(id), std::move(name), enabled, Sharpen{1.0f}};
}

// Two scenes hold a source with the id "mic", and the active scene is not the one that the tests
// edit. This separates "the first scene in the list" from "the active scene" for commands that
// take a source id without a scene id.
class SourceEditCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    Scene a;
    a.id = "scene-a";
    a.name = "A";
    // The configs differ in shape on purpose of the merge cases: an empty object, null, an array,
    // and objects with other members. "bad" carries a runtime name that the capture refuses, so
    // its restart fails whatever target is set. The order counts too: the audio test finds "mic"
    // at index 3.
    a.sources = {source("img", SourceKind::image), source("txt", SourceKind::text, nullptr),
                 source("arr", SourceKind::image, JsonValue::array({1, 2})),
                 source("mic", SourceKind::audio_input, {{"a", 1}, {"targetId", "old"}}),
                 source("web", SourceKind::browser, {{"url", "http://127.0.0.1:9/"}}),
                 source("bad", SourceKind::screen, {{"captureRuntime", "bogus"}, {"targetId", "display:1"}})};
    a.sources[0].filters = {filter("A"), filter("B"), filter("C"), filter("D")};
    Scene b;
    b.id = "scene-b";
    b.name = "B";
    b.sources = {source("mic", SourceKind::audio_input)};
    AppState state = AppState::default_state();
    state.scenes = {a, b};
    state.active_scene_id = "scene-b";
    // Stays set to the end of SetUp, which covers the save; the child is given the same folder in
    // its own changes.
    test::ScopedEnv appdata("APPDATA", dir_.path().c_str());
    ASSERT_TRUE(save_app_state(state));
    child_ = std::make_unique<test::PipedChild>(
        std::vector<std::string>{test::orvex_cmd_path(), "--serial"},
        test::EnvChanges{{"APPDATA", dir_.path().string()},
                         {"XDG_DATA_HOME", (dir_.path() / "data").string()},
                         {"DISPLAY", std::nullopt},
                         {"ORVEX_LOG", std::nullopt},
                         {"NO_COLOR", "1"}},
        err_path());
    ASSERT_TRUE(child_->running());
  }

  std::string err_path() const { return (dir_.path() / "stderr.log").string(); }
  // Takes the next line as the answer and skips no events, unlike a reader that sorts lines by
  // "cmd". An event line in between would show up as a wrong answer. The fallback text makes a
  // silent or ended child readable in the failed comparison.
  std::string ask(const std::string& cmd, const JsonValue& args) {
    EXPECT_TRUE(child_->write_line(JsonValue({{"cmd", cmd}, {"args", args}}).dump()));
    return child_->read_line(60000).value_or("<no answer>");
  }
  // The value goes in as raw JSON text, so a string needs its own quotes. The tests compare whole
  // lines, which also fixes the member order, "cmd" before "ok".
  static std::string ok(const std::string& cmd, const std::string& value = "null") {
    return R"({"cmd":")" + cmd + R"(","ok":)" + value + "}";
  }
  // Built through JsonValue so that quotes or backslashes in the text are escaped as in a real
  // answer line.
  static std::string error(const std::string& cmd, const std::string& text) {
    return JsonValue({{"cmd", cmd}, {"error", text}}).dump();
  }
  // Reads what is on disk at this moment, through the reader of the state code, and so shows
  // whether a change was stored and not just held by the child. A file that does not parse is
  // recorded as a failure.
  AppState saved() const {
    auto state = state_json::read_app_state(test::read_file(dir_.path() / "orvex" / "state.json"));
    EXPECT_TRUE(state) << state.message();
    return state ? *state : AppState{};
  }
  // The scenes as get_scenes answers them.
  JsonValue scenes() {
    JsonValue line = JsonValue::parse(ask("get_scenes", JsonValue::object()));
    return line["ok"];
  }
  // Gives back a reference into the list passed in. A caller that passes a temporary, as
  // source_in(scenes(), 0, "mic") does, has to copy what it needs within the same expression.
  static const JsonValue& source_in(const JsonValue& scenes, std::size_t scene, const std::string& id) {
    for (const JsonValue& s : scenes[scene]["sources"])
      if (s["id"] == id) return s;
    // Static, so that the reference for an id that is not in the scene stays valid after the
    // return.
    static const JsonValue none;
    return none;
  }

  // Declared before child_ and so destroyed after it: the child goes first, while its folder is
  // still there.
  test::TempDir dir_;
  std::unique_ptr<test::PipedChild> child_;
};

// Ids are matched exactly: "Scene-a", "IMG" and "img " with a trailing blank are not found. The
// cases run in order on one state, and the final configs are checked once at the end, in the child
// and in the file.
TEST_F(SourceEditCommands, ReconfigurationStoresTheConfigAndPutsItBackWhenTheCaptureCannotRestart) {
  struct Case {
    const char* cmd;
    JsonValue args;
    std::string answer;  // "null" or an error text
  };
  // The key is a parameter because the commands name their value differently: targetId, deviceId
  // or config.
  auto args = [](const char* source, const char* key, JsonValue value) {
    return JsonValue{{"sceneId", "scene-a"}, {"sourceId", source}, {key, std::move(value)}};
  };
  // Both calls on "bad" end in this text. The first one sends just a new target, but the runtime
  // already stored beside it is refused all the same.
  const char* unsupported = "Unsupported X11 capture runtime 'bogus'. Use 'auto', 'compatibility', or 'wgc'.";
  // The capture commands set one key and keep the others, while update_source_config replaces the
  // whole config. That is why the first "web" case, which sends a width alone, fails on an empty
  // URL although one was stored. The 8000x720 case sends no height, so 720 is the default in the
  // message.
  const Case cases[] = {
      {"set_source_capture_target", args("img", "targetId", "display:3"), "null"},
      {"set_source_capture_target", args("mic", "targetId", "window:5"), "null"},
      {"set_source_capture_target", args("txt", "targetId", "display:4"), "null"},
      {"set_source_capture_target", args("arr", "targetId", "display:5"), "null"},
      {"set_source_camera_device", args("txt", "deviceId", "cam0"), "null"},
      {"update_source_config", args("img", "config", "a string"), "null"},
      {"update_source_config", args("arr", "config", 42), "null"},
      {"update_source_config", args("mic", "config", JsonValue::array({1, "a"})), "null"},
      // An address or a size that the page capture refuses is the command's error; the old config comes back.
      {"update_source_config", args("web", "config", {{"width", "1920"}}), "BrowserCapture: URL is empty"},
      {"update_source_config", args("web", "config", {{"url", "about:blank"}}),
       "BrowserCapture: only http, https and file addresses can be shown, not 'about:blank'"},
      {"update_source_config", args("web", "config", {{"url", "http://127.0.0.1:9/"}, {"width", 8000}}),
       "BrowserCapture: a page of 8000x720 is larger than the largest size, 7680x4320"},
      // A capture that cannot start: the old config comes back.
      {"set_source_capture_target", args("bad", "targetId", "display:7"), unsupported},
      {"update_source_config", args("bad", "config", {{"captureRuntime", "bogus"}}), unsupported},
      {"update_source_config", {{"sceneId", "Scene-a"}, {"sourceId", "img"}, {"config", 1}}, "Scene not found: Scene-a"},
      {"set_source_camera_device", args("img ", "deviceId", "x"), "Source not found: img "},
      {"set_source_camera_device", args("IMG", "deviceId", "x"), "Source not found: IMG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.args.dump());
    EXPECT_EQ(ask(c.cmd, c.args), c.answer == "null" ? ok(c.cmd) : error(c.cmd, c.answer));
  }
  // What is left after the whole sequence. "txt" goes from null to an object with targetId, then
  // gains deviceId beside it. "img" and "arr" end with the plain values of their last update.
  // "web" and "bad" had nothing but refused changes and hold what SetUp stored.
  const std::map<std::string, JsonValue> expected = {
      {"img", "a string"},
      {"txt", {{"targetId", "display:4"}, {"deviceId", "cam0"}}},
      {"arr", 42},
      {"mic", JsonValue::array({1, "a"})},
      {"web", {{"url", "http://127.0.0.1:9/"}}},
      {"bad", {{"captureRuntime", "bogus"}, {"targetId", "display:1"}}},
  };
  const JsonValue listed = scenes();
  const AppState file = saved();
  // The child's list and the file are compared with the same value, so a config put back in memory
  // but not on disk fails here.
  for (const auto& [id, config] : expected) {
    SCOPED_TRACE(id);
    EXPECT_EQ(source_in(listed, 0, id)["config"], config);
    for (const SceneSource& s : file.scenes[0].sources)
      if (s.id == id) {
        EXPECT_EQ(s.config, config);
      }
  }
  // The child has to end before its log is read, or late lines could be missing from the two
  // searches below.
  EXPECT_EQ(child_->finish(), 0);
  const std::string log = test::read_file(err_path());
  EXPECT_EQ(log.find("BrowserCapture reconfigure failed"), std::string::npos) << log;
  EXPECT_EQ(log.find("rollback could not be persisted"), std::string::npos) << log;
}

// A screen source on a real X server, through the direct capture (the
// compatibility capture falls back to the first display instead): a target
// that exists restarts the capture; one that does not is refused by the
// capture and the stored target comes back.
TEST(SourceReconfigurationOnX, ATargetThatDoesNotExistLeavesTheWorkingOneStored) {
  test::Xvfb x(640, 360);
  if (!x.ok()) GTEST_SKIP() << "Xvfb not available";
  test::TempDir dir;
  AppState state = AppState::default_state();
  // The runtime is set here and no target is, so the targetId expected later can come from the
  // command alone.
  state.scenes[0].sources = {source("scr", SourceKind::screen, {{"captureRuntime", "wgc"}})};
  {
    test::ScopedEnv appdata("APPDATA", dir.path().c_str());
    ASSERT_TRUE(save_app_state(state));
  }
  // The default state makes this id, so the requests take it from the state that was saved.
  const std::string scene_id = state.scenes[0].id;
  const std::string err = (dir.path() / "stderr.log").string();
  test::PipedChild child({test::orvex_cmd_path(), "--serial"},
                         {{"APPDATA", dir.path().string()}, {"DISPLAY", x.display()}, {"NO_COLOR", "1"}}, err);
  ASSERT_TRUE(child.write_line(R"({"cmd":"list_screens"})"));
  JsonValue screens = JsonValue::parse(child.read_line(60000).value_or("{}"));
  ASSERT_TRUE(screens["ok"].is_array() && !screens["ok"].empty()) << screens.dump();
  // The id comes from the child's own list, which makes it a target that exists on this X server.
  const std::string target = screens["ok"][0]["id"];
  auto set_target = [&](const std::string& id) {
    JsonValue request = {{"cmd", "set_source_capture_target"},
                         {"args", {{"sceneId", scene_id}, {"sourceId", "scr"}, {"targetId", id}}}};
    EXPECT_TRUE(child.write_line(request.dump()));
    // No answer within 60 s becomes an empty object, so the comparisons report it where parsing an
    // empty text would fail.
    return JsonValue::parse(child.read_line(60000).value_or("{}"));
  };
  EXPECT_EQ(set_target(target), JsonValue::parse(R"({"cmd":"set_source_capture_target","ok":null})"));
  // 4294967295 is the largest unsigned 32-bit number. The wording of the refusal is left open: the
  // checks ask for an error that is not empty.
  const JsonValue refused = set_target("display:4294967295");
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  EXPECT_FALSE(refused["error"].get<std::string>().empty());
  // The target of the accepted call, not the state before it: a refused change goes back one step.
  // The runtime beside it has to survive both calls.
  const JsonValue kept = {{"captureRuntime", "wgc"}, {"targetId", target}};
  ASSERT_TRUE(child.write_line(R"({"cmd":"get_scenes"})"));
  JsonValue scenes = JsonValue::parse(child.read_line(60000).value_or("{}"));
  EXPECT_EQ(scenes["ok"][0]["sources"][0]["config"], kept);
  EXPECT_EQ(child.finish(), 0);
  auto file = state_json::read_app_state(test::read_file(dir.path() / "orvex" / "state.json"));
  ASSERT_TRUE(file) << file.message();
  EXPECT_EQ(file->scenes[0].sources[0].config, kept);
}

TEST_F(SourceEditCommands, FilterListsFollowTheirRules) {
  // One "id:name" text for each filter in list order, so that a single comparison shows position,
  // identity and replaced names.
  auto ids = [&] {
    std::vector<std::string> out;
    const JsonValue listed = scenes();
    for (const JsonValue& f : source_in(listed, 0, "img")["filters"]) out.push_back(f["id"].get<std::string>() + ":" + f["name"].get<std::string>());
    return out;
  };
  // Adds the members of extra to the two ids that address the source; a member of the same name in
  // extra would win.
  auto on_img = [](JsonValue extra) {
    JsonValue a = {{"sceneId", "scene-a"}, {"sourceId", "img"}};
    a.update(extra);
    return a;
  };
  auto sharpen = [](const char* id, const char* name, bool enabled = true) {
    return JsonValue{{"id", id}, {"name", name}, {"enabled", enabled}, {"kind", {{"type", "sharpen"}, {"strength", 2}}}};
  };
  using V = std::vector<std::string>;

  // The stored order is A, B, C, D. C comes first, X is unknown and passed over, A follows, and
  // the second C counts for nothing. B and D were not named and keep their old order behind, which
  // gives C, A, B, D. A short or stale list therefore loses no filter.
  EXPECT_EQ(ask("reorder_source_filters", on_img({{"filterIds", {"C", "X", "A", "C"}}})), ok("reorder_source_filters"));
  EXPECT_EQ(ids(), (V{"C:F", "A:F", "B:F", "D:F"}));
  // Nothing is named, so the whole list counts as the rest and stays as it was.
  EXPECT_EQ(ask("reorder_source_filters", on_img({{"filterIds", JsonValue::array()}})), ok("reorder_source_filters"));
  EXPECT_EQ(ids(), (V{"C:F", "A:F", "B:F", "D:F"}));
  // A known id is replaced at its place, so the order, and with it the order of the effects, does
  // not change.
  EXPECT_EQ(ask("update_source_filter", on_img({{"filter", sharpen("A", "second", false)}})), ok("update_source_filter"));
  EXPECT_EQ(ids(), (V{"C:F", "A:second", "B:F", "D:F"}));
  // An id that the list lacks is appended by the same command instead of being refused.
  EXPECT_EQ(ask("update_source_filter", on_img({{"filter", sharpen("new", "appended")}})), ok("update_source_filter"));
  // Two updates with the id C leave one C at its place, with the name of the later one: no second
  // entry appears.
  EXPECT_EQ(ask("update_source_filter", on_img({{"filter", sharpen("C", "twin")}})), ok("update_source_filter"));
  EXPECT_EQ(ask("update_source_filter", on_img({{"filter", sharpen("C", "first of two")}})), ok("update_source_filter"));
  EXPECT_EQ(ids(), (V{"C:first of two", "A:second", "B:F", "D:F", "new:appended"}));
  // Removing an id that is not there is answered like a real removal, and the list stays the same.
  EXPECT_EQ(ask("remove_source_filter", on_img({{"filterId", "nothing"}})), ok("remove_source_filter"));
  EXPECT_EQ(ask("remove_source_filter", on_img({{"filterId", "B"}})), ok("remove_source_filter"));
  EXPECT_EQ(ids(), (V{"C:first of two", "A:second", "D:F", "new:appended"}));

  // The caller sends no id and no enabled flag. The answer is the new id, in the form of a random
  // (version 4) UUID: the group starting with 4 holds the version, the one starting with 8, 9, a
  // or b the variant.
  const std::string added = ask("add_source_filter", on_img({{"name", ""}, {"kind", {{"type", "blur"}, {"radius", 4}}}}));
  std::smatch m;
  ASSERT_TRUE(std::regex_match(added, m, std::regex(R"re(\{"cmd":"add_source_filter","ok":"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})"\})re")))
      << added;
  const std::string id = m[1];
  const std::string again = ask("add_source_filter", on_img({{"name", ""}, {"kind", {{"type", "blur"}, {"radius", 4}}}}));
  EXPECT_EQ(again.find(id), std::string::npos) << "a second filter, another id";
  const AppState file = saved();
  // Four filters were left after the removal, at 0 to 3, so the first one added stands at 4 and
  // the second at 5. It is stored enabled, with the empty name as sent.
  const SourceFilter& last = file.scenes[0].sources[0].filters.at(4);
  EXPECT_EQ(last, (SourceFilter{id, "", true, Blur{4}}));
  EXPECT_EQ(file.scenes[0].sources[0].filters.size(), 6u);

  // Refused arguments change nothing.
  struct Refused {
    const char* cmd;
    JsonValue args;
    const char* text;
  };
  // An unknown type, a missing enabled flag and a list that is too short are refused while the
  // arguments are read; the last case has valid arguments and fails on the source id.
  const Refused refused[] = {
      {"add_source_filter", on_img({{"name", "x"}, {"kind", {{"type", "glow"}}}}), "unknown variant `glow`"},
      {"update_source_filter", on_img({{"filter", {{"id", "A"}, {"name", "n"}, {"kind", {{"type", "blur"}, {"radius", 1}}}}}}),
       "missing field `enabled`"},
      {"update_source_filter", on_img({{"filter", JsonValue::array({"A", "n", true})}}), "invalid length 3"},
      {"remove_source_filter", {{"sceneId", "scene-a"}, {"sourceId", "nope"}, {"filterId", "A"}}, "Source not found: nope"},
  };
  for (const Refused& r : refused) {
    const std::string answer = ask(r.cmd, r.args);
    EXPECT_NE(answer.find(r.text), std::string::npos) << answer;
    EXPECT_NE(answer.find(R"("error":)"), std::string::npos) << answer;
  }
  // The snapshot was taken after both additions, so this also shows that the refused calls left no
  // trace on disk.
  EXPECT_EQ(saved().scenes[0].sources[0].filters, file.scenes[0].sources[0].filters);
  EXPECT_EQ(child_->finish(), 0);
}

TEST_F(SourceEditCommands, AudioValuesAreKeptInTheirRangesOnTheFirstSourceWithTheId) {
  struct Case {
    const char* cmd;
    JsonValue value;  // under the command's key
    const char* key;
    // Picks the one member that the command should have changed out of the source's audio block.
    std::function<JsonValue(const JsonValue& audio)> read;
    JsonValue stored;
  };
  // The inner lambda keeps the pointer itself, which is fine for string literals as they last for
  // the whole run. The member is returned as a copy.
  auto member = [](const char* name) { return [name](const JsonValue& a) { return a[name]; }; };
  auto filter_member = [](const char* name) { return [name](const JsonValue& a) { return a["filters"][name]; }; };
  // Values outside a range are moved to its nearest end and still answered with ok: gain -60 to
  // 24, sync offset -5000 to 5000, noise gate -80 to -5. So a gain of 30 is stored as 24 and a
  // gate of 0 as -5. Device ids are stored as sent, even an empty or unknown one.
  const Case cases[] = {
      {"set_source_audio_gain", 30, "gainDb", member("gain_db"), 24.0},
      {"set_source_audio_gain", -100, "gainDb", member("gain_db"), -60.0},
      {"set_source_audio_gain", 24, "gainDb", member("gain_db"), 24.0},
      {"set_source_audio_gain", -12.5, "gainDb", member("gain_db"), -12.5},
      {"set_source_audio_sync_offset", 6000, "syncOffsetMs", member("sync_offset_ms"), 5000},
      {"set_source_audio_sync_offset", -7000, "syncOffsetMs", member("sync_offset_ms"), -5000},
      {"set_source_audio_sync_offset", 250, "syncOffsetMs", member("sync_offset_ms"), 250},
      {"set_source_audio_noise_gate", 0, "thresholdDb", filter_member("noise_gate_db"), -5.0},
      {"set_source_audio_noise_gate", -100, "thresholdDb", filter_member("noise_gate_db"), -80.0},
      {"set_source_audio_device", "", "deviceId", member("device_id"), ""},
      {"set_source_audio_device", "no such device", "deviceId", member("device_id"), "no such device"},
      {"set_source_audio_mute", true, "mute", member("mute"), true},
      {"set_source_audio_monitor", true, "monitor", member("monitor"), true},
      {"set_source_audio_compressor", true, "enabled", filter_member("compressor"), true},
      {"set_source_audio_limiter", true, "enabled", filter_member("limiter"), true},
  };
  // The requests carry no scene id. The "mic" of scene-a changes because that scene comes first in
  // the list, although scene-b is the active one.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.value.dump());
    EXPECT_EQ(ask(c.cmd, {{"sourceId", "mic"}, {c.key, c.value}}), ok(c.cmd));
    JsonValue listed = scenes();
    EXPECT_EQ(c.read(source_in(listed, 0, "mic")["audio"]), c.stored);
    EXPECT_EQ(source_in(listed, 1, "mic")["audio"], JsonValue::parse(
        R"({"device_id":null,"gain_db":0.0,"mute":false,"monitor":false,"sync_offset_ms":0,"filters":{"noise_suppression":false,"noise_gate_db":-45.0,"compressor":false,"expander":false,"limiter":false,"eq_preset":"flat"}})"))
        << "the later scene's source keeps its settings";
  }
  const JsonValue before = source_in(scenes(), 0, "mic")["audio"];
  // These are refused as arguments and not moved into the range: 12.5 is no whole number, and
  // 3000000000 is above 2147483647, the largest signed 32-bit value. 6000 fits the type, so it was
  // cut to 5000 above.
  for (const JsonValue& offset : {JsonValue(12.5), JsonValue(3000000000LL)}) {
    const std::string answer = ask("set_source_audio_sync_offset", {{"sourceId", "mic"}, {"syncOffsetMs", offset}});
    EXPECT_EQ(answer.find(R"({"cmd":"set_source_audio_sync_offset","error":"invalid args `syncOffsetMs`)"), 0u) << answer;
  }
  EXPECT_EQ(ask("set_source_audio_mute", {{"sourceId", "nope"}, {"mute", true}}),
            error("set_source_audio_mute", "Source not found: nope"));

  // The blocks keep the same ranges; a missing member refuses the call.
  JsonValue settings = {{"gain_db", 100}, {"mute", false}, {"monitor", false}, {"sync_offset_ms", 99999},
                        {"filters", {{"noise_suppression", true}, {"noise_gate_db", 10}, {"compressor", false},
                                     {"expander", true}, {"limiter", false}, {"eq_preset", "voice"}}}};
  // A copy, because the complete block is sent afterwards.
  JsonValue no_filters = settings;
  no_filters.erase("filters");
  const std::string refused = ask("set_source_audio_settings", {{"sourceId", "mic"}, {"settings", no_filters}});
  EXPECT_NE(refused.find("missing field `filters`"), std::string::npos) << refused;
  EXPECT_EQ(source_in(scenes(), 0, "mic")["audio"], before);
  // The block replaces the stored one as a whole. It names no device, so the device_id set by the
  // earlier cases becomes null, and mute and monitor go back to false. Its numbers are moved into
  // the same ranges: 100 to 24, 99999 to 5000 and 10 to -5.
  EXPECT_EQ(ask("set_source_audio_settings", {{"sourceId", "mic"}, {"settings", settings}}), ok("set_source_audio_settings"));
  EXPECT_EQ(source_in(scenes(), 0, "mic")["audio"],
            JsonValue::parse(R"({"device_id":null,"gain_db":24.0,"mute":false,"monitor":false,"sync_offset_ms":5000,"filters":{"noise_suppression":true,"noise_gate_db":-5.0,"compressor":false,"expander":true,"limiter":false,"eq_preset":"voice"}})"));
  JsonValue filters = settings["filters"];
  filters["noise_gate_db"] = -200;
  filters["eq_preset"] = "flat";
  // Changes the gain first, so that the next call can be seen to leave a value alone that differs
  // from the one in the block above.
  EXPECT_EQ(ask("set_source_audio_gain", {{"sourceId", "mic"}, {"gainDb", -3}}), ok("set_source_audio_gain"));
  EXPECT_EQ(ask("set_source_audio_filters", {{"sourceId", "mic"}, {"filters", filters}}), ok("set_source_audio_filters"));
  const JsonValue audio = source_in(scenes(), 0, "mic")["audio"];
  EXPECT_EQ(audio["gain_db"], -3.0) << "the filters block leaves the settings";
  EXPECT_EQ(audio["sync_offset_ms"], 5000);
  EXPECT_EQ(audio["filters"]["noise_gate_db"], -80.0);
  EXPECT_EQ(audio["filters"]["eq_preset"], "flat");
  const AppState file = saved();
  // Index 3 is "mic" in the order of SetUp.
  EXPECT_EQ(file.scenes[0].sources[3].audio.filters.noise_gate_db, -80.0f);
  EXPECT_EQ(file.scenes[1].sources[0].audio, AudioSettings{});
  EXPECT_EQ(child_->finish(), 0);
  EXPECT_EQ(test::read_file(err_path()).find("Hot-reloading"), std::string::npos) << "no stream: no restart";
}

// Of the AI filters only the background mode is stored (with its source;
// an id that no scene holds stores nothing); the other two touch the engine only.
TEST_F(SourceEditCommands, OfTheAiFiltersOnlyTheBackgroundModeIsStored) {
  // Taken before the first call and used below as the base of the expected list.
  const JsonValue before = scenes();
  EXPECT_EQ(ask("set_noise_suppression", {{"sourceId", "img"}, {"enabled", true}}), ok("set_noise_suppression"));
  // An unknown source id is no error here, unlike in the audio commands, which answer "Source not
  // found".
  EXPECT_EQ(ask("set_noise_suppression", {{"sourceId", "nope"}, {"enabled", false}}), ok("set_noise_suppression"));
  EXPECT_EQ(ask("set_auto_framing", {{"sourceId", "img"}, {"enabled", false}}), ok("set_auto_framing"));
  // Turning auto framing off is accepted, and turning it on is the error. The text speaks of the
  // pipeline and not of the source, although this id does not exist.
  EXPECT_EQ(ask("set_auto_framing", {{"sourceId", "nope"}, {"enabled", true}}),
            error("set_auto_framing", "Auto framing not yet available in FFmpeg pipeline"));
  EXPECT_EQ(ask("set_background_mode", {{"sourceId", "img"}, {"mode", "blur"}}), ok("set_background_mode"));
  EXPECT_EQ(ask("set_background_mode", {{"sourceId", "nope"}, {"mode", ""}}), ok("set_background_mode"));
  EXPECT_NE(ask("set_auto_framing", {{"sourceId", "img"}, {"enabled", "yes"}}).find("invalid args `enabled`"),
            std::string::npos);
  EXPECT_EQ(source_in(before, 0, "img")["ai_filters"]["background_mode"], "");
  // The whole list with one member changed: comparing all of it shows that the other calls, and
  // the one with the unknown id, stored nothing.
  JsonValue expected = before;
  for (JsonValue& source : expected[0]["sources"])
    if (source["id"] == "img") source["ai_filters"]["background_mode"] = "blur";
  EXPECT_EQ(scenes(), expected);
  const AppState file = saved();
  for (const SceneSource& source : file.scenes[0].sources)
    EXPECT_EQ(source.ai_filters.background_mode, source.id == "img" ? "blur" : "") << source.id;
  EXPECT_EQ(child_->finish(), 0);
  EXPECT_EQ(test::read_file(err_path()).find("Pipeline rebuilt"), std::string::npos) << "nothing runs: no rebuild";
}

}  // namespace
}  // namespace orvex
