// The scene and source commands through tools/orvex-cmd: answers and error
// texts, events before answers, and what the saved state file holds.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <set>

#include "state/record_writers.hpp"
#include "state/model.hpp"
#include "state/state_file.hpp"
#include "support/child_pipes.hpp"
#include "support/support.hpp"
#include "support/x_test_window.hpp"
#include "support/xvfb.hpp"

namespace orvex {
namespace {

namespace fs = std::filesystem;

// One orvex-cmd over a private state folder (and the test's X server).
class Studio {
 public:
  // A given state is saved before the child starts, so the child finds it at its load. Without one
  // the folder is left as it is, which lets a second Studio over the same folder stand for a
  // restart.
  explicit Studio(const fs::path& dir, bool serial = true, const AppState* stored = nullptr) : dir_(dir) {
    if (stored) {
      // save_app_state runs in the test process, so APPDATA points at the private folder for just
      // this block; the child gets the same folder through its own environment below.
      test::ScopedEnv appdata("APPDATA", dir.c_str());
      EXPECT_TRUE(save_app_state(*stored).ok());
    }
    std::vector<std::string> argv = {test::orvex_cmd_path()};
    // The test that sends fifty creations at once leaves this flag out; the others wait for each
    // answer before the next call.
    if (serial) argv.push_back("--serial");
    child_ = std::make_unique<test::PipedChild>(
        argv,
        test::EnvChanges{{"APPDATA", dir.string()},
                         {"XDG_DATA_HOME", (dir / "data").string()},
                         {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                         {"NO_COLOR", "1"}},
        (dir / "stderr.log").string());
  }

  // The lines up to and including the answer of this call: events first.
  std::vector<JsonValue> call_lines(const std::string& cmd, const JsonValue& args = JsonValue::object()) {
    // Events carry "event" and "payload", answers carry "cmd", so the first line with a "cmd" key
    // ends the call. The tests compare the number of lines to see whether an event was sent.
    EXPECT_TRUE(child_->write_line(JsonValue({{"cmd", cmd}, {"args", args}}).dump()));
    std::vector<JsonValue> lines;
    while (auto line = child_->read_line()) {
      lines.push_back(JsonValue::parse(*line));
      if (lines.back().contains("cmd")) return lines;
    }
    // The output ended before an answer came. The lines read so far are still returned, perhaps
    // none, so callers check the size before they index.
    ADD_FAILURE() << "no answer to " << cmd;
    return lines;
  }
  // The answer alone; an event before it fails the test.
  JsonValue call(const std::string& cmd, const JsonValue& args = JsonValue::object()) {
    auto lines = call_lines(cmd, args);
    EXPECT_EQ(lines.size(), 1u) << cmd << ": " << JsonValue(lines).dump();
    return lines.empty() ? JsonValue() : lines.back();
  }
  // Looks for the key, not for a value: a command that succeeds with null still counts as ok. As
  // it goes through call, it also fails when the command sends an event; commands that do so need
  // call_lines.
  JsonValue ok(const std::string& cmd, const JsonValue& args = JsonValue::object()) {
    JsonValue answer = call(cmd, args);
    EXPECT_TRUE(answer.contains("ok")) << cmd << " " << args.dump() << ": " << answer.dump();
    return answer.value("ok", JsonValue());
  }
  std::string error(const std::string& cmd, const JsonValue& args) {
    JsonValue answer = call(cmd, args);
    EXPECT_TRUE(answer.contains("error")) << cmd << " " << args.dump() << ": " << answer.dump();
    return answer.value("error", "");
  }
  JsonValue scenes() { return ok("get_scenes"); }
  std::string first_scene_id() { return scenes()[0]["id"]; }

  // For a test that writes many requests before it reads the first answer, which call_lines cannot
  // do.
  test::PipedChild& child() { return *child_; }
  // The same file that save_app_state writes when APPDATA is this folder.
  fs::path state_file() const { return dir_ / "orvex" / "state.json"; }
  // Reads the file anew at each call, so it shows what is on disk now and not what the child holds
  // in memory.
  JsonValue saved() const { return JsonValue::parse(test::read_file(state_file())); }
  // The raw text, for showing that a refused call left the file alone. Equal text cannot show that
  // a save did take place; for that the tests delete the file first and see it come back.
  std::string saved_text() const { return test::read_file(state_file()); }
  std::string log() const { return test::read_file(dir_ / "stderr.log"); }
  int finish() { return child_->finish(); }

 private:
  // Only the path is kept. The folder belongs to the test's TempDir, which is declared before the
  // Studio and so outlives it.
  fs::path dir_;
  std::unique_ptr<test::PipedChild> child_;
};

// Keeps the order of the list, so a comparison checks the positions as well as the ids.
std::vector<std::string> ids_of(const JsonValue& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item["id"]);
  return out;
}

std::vector<std::string> names_of(const JsonValue& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item["name"]);
  return out;
}

// The values are in the order of Transform's fields, since the braces fill them by position.
// Reading them back as float undoes the widening in JSON, so 0.1f compares equal to itself after
// the trip.
Transform transform_of(const JsonValue& source) {
  const JsonValue& t = source["transform"];
  return {t["x"].get<float>(),        t["y"].get<float>(),        t["width"].get<float>(),
          t["height"].get<float>(),   t["rotation"].get<float>(), t["opacity"].get<float>()};
}

// Version 4 in lower case: the third group starts with 4, the fourth with 8, 9, a or b. Ids
// written by hand such as "scene-a" do not match, so a match shows that the id was newly made.
const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// A stored state: scenes Intro (active, with two sources, one filtered), B, C.
AppState three_scenes() {
  // Starts from the defaults so that the settings are filled in, then replaces the scenes.
  AppState state = AppState::default_state();
  state.scenes.clear();
  for (const char* id : {"scene-a", "scene-b", "scene-c"}) state.scenes.push_back(Scene{id, id, {}});
  state.scenes[1].name = "Intro";
  SceneSource image;
  image.id = "src-1";
  image.name = "Logo";
  image.kind = SourceKind::image;
  image.transform = {0, 0, 1, 1, 0, 1};
  image.filters.push_back(SourceFilter{"filter-1", "Blur", true, Blur{3}});
  // A copy of the image source, so it is also named "Logo" and has the same placement; only its
  // id, its kind and the missing filter tell the two apart.
  SceneSource text = image;
  text.id = "src-2";
  text.kind = SourceKind::text;
  text.filters.clear();
  state.scenes[1].sources = {image, text};
  // The active scene is scene-a, which has no sources. The sources are in scene-b, the one named
  // Intro, and that is also the studio preview id. Tests that index scenes[1] mean scene-b.
  state.active_scene_id = "scene-a";
  state.studio_preview_scene_id = "scene-b";
  return state;
}

// One child runs through the whole life of the scene list, so each step builds on the list the
// steps before it left; a new step in the middle shifts the indexes and counts further down.
TEST(SceneCommands, CreateRenameDuplicateDeleteAndTheirSavedFile) {
  test::TempDir dir;
  AppState stored = three_scenes();
  Studio studio(dir.path(), true, &stored);

  // Created scenes go last, keep their name as given and do not become active.
  std::string a = studio.ok("create_scene", {{"name", ""}});
  std::string b = studio.ok("create_scene", {{"name", "Intro"}});
  EXPECT_TRUE(std::regex_match(a, kUuidV4)) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(names_of(studio.scenes()), (std::vector<std::string>{"scene-a", "Intro", "scene-c", "", "Intro"}));
  EXPECT_EQ(studio.saved()["active_scene_id"], "scene-a");
  EXPECT_NE(studio.log().find("Scene created: " + a), std::string::npos);

  // The copy sits right behind the original, with new scene and source ids
  // and the original's filter ids.
  std::string copy = studio.ok("duplicate_scene", {{"sceneId", "scene-b"}});
  // Copying the copy puts the second right behind the first. The list is now scene-a, scene-b,
  // copy, copy2, scene-c and the two created scenes, seven in all, which is why the checks look at
  // 2 and 3.
  std::string copy2 = studio.ok("duplicate_scene", {{"sceneId", copy}});
  JsonValue scenes = studio.scenes();
  EXPECT_EQ(ids_of(scenes)[2], copy);
  EXPECT_EQ(ids_of(scenes)[3], copy2);
  EXPECT_EQ(scenes[2]["name"], "Intro Copy");
  EXPECT_EQ(scenes[3]["name"], "Intro Copy Copy");
  for (int i : {2, 3}) {
    ASSERT_EQ(scenes[i]["sources"].size(), 2u);
    for (int k : {0, 1}) {
      std::string id = scenes[i]["sources"][k]["id"];
      EXPECT_TRUE(std::regex_match(id, kUuidV4)) << id;
      EXPECT_NE(id, scenes[1]["sources"][k]["id"]);
      EXPECT_EQ(scenes[i]["sources"][k]["name"], scenes[1]["sources"][k]["name"]);
    }
    // Whole filters are compared, ids included: both copies still hold "filter-1".
    EXPECT_EQ(scenes[i]["sources"][0]["filters"], scenes[1]["sources"][0]["filters"]);
  }
  EXPECT_NE(studio.log().find("Scene duplicated: scene-b → " + copy), std::string::npos);
  // The file and the answer of get_scenes have the same form, so memory and disk can be compared
  // directly.
  EXPECT_EQ(studio.saved()["scenes"], scenes);

  struct Case {
    const char* cmd;
    JsonValue args;
    const char* error;
  };
  // Ids match exactly: another case or a trailing space is a different id. A key that is missing
  // gives another error than a key that holds null.
  const Case refused[] = {
      {"rename_scene", {{"sceneId", "SCENE-A"}, {"newName", "x"}}, "Scene not found: SCENE-A"},
      {"rename_scene", {{"sceneId", "scene-a "}, {"newName", "x"}}, "Scene not found: scene-a "},
      {"duplicate_scene", {{"sceneId", "nope"}}, "Scene not found: nope"},
      {"set_active_scene", {{"sceneId", "nope"}}, "Scene not found: nope"},
      {"rename_scene", {{"sceneId", 5}, {"newName", "x"}},
       "invalid args `sceneId` for command `rename_scene`: invalid type: integer `5`, expected a string"},
      {"rename_scene", {{"sceneId", nullptr}, {"newName", "x"}},
       "invalid args `sceneId` for command `rename_scene`: invalid type: null, expected a string"},
      {"rename_scene", {{"sceneId", "scene-a"}}, "command rename_scene missing required key newName"},
  };
  const std::string before = studio.saved_text();
  for (const auto& c : refused) EXPECT_EQ(studio.error(c.cmd, c.args), c.error) << c.cmd << " " << c.args.dump();
  EXPECT_EQ(studio.saved_text(), before) << "a refused call saves nothing";

  // The two copies moved scene-c from index 2 to 4. The spaces around the new name are kept.
  EXPECT_TRUE(studio.ok("rename_scene", {{"sceneId", "scene-c"}, {"newName", " Outro "}}).is_null());
  EXPECT_EQ(studio.saved()["scenes"][4]["name"], " Outro ");

  // Deleting an unknown id removes nothing and still saves; deleting the
  // active first scene makes the next one active; the studio preview id stays.
  fs::remove(studio.state_file());
  EXPECT_TRUE(studio.ok("delete_scene", {{"sceneId", "nope"}}).is_null());
  EXPECT_EQ(studio.saved()["scenes"].size(), 7u);
  // With scene-a gone, scene-b is the first scene left and becomes active.
  EXPECT_TRUE(studio.ok("delete_scene", {{"sceneId", "scene-a"}}).is_null());
  EXPECT_EQ(studio.saved()["active_scene_id"], "scene-b");
  EXPECT_EQ(studio.saved()["studio_preview_scene_id"], "scene-b");
  EXPECT_TRUE(studio.ok("delete_scene", {{"sceneId", copy}}).is_null());
  EXPECT_EQ(studio.saved()["active_scene_id"], "scene-b") << "deleting another scene keeps the active one";
  // ids_of returns a list of its own, so deleting scenes does not disturb the loop. It removes the
  // remaining four and leaves scene-b.
  for (const std::string& id : ids_of(studio.scenes()))
    if (id != "scene-b") studio.ok("delete_scene", {{"sceneId", id}});
  EXPECT_EQ(studio.error("delete_scene", {{"sceneId", "scene-b"}}), "Cannot delete the last scene");
  // The count is checked before the id: with one scene left, an unknown id gets this error too,
  // while with more scenes it was ignored.
  EXPECT_EQ(studio.error("delete_scene", {{"sceneId", "other"}}), "Cannot delete the last scene");
  EXPECT_EQ(ids_of(studio.saved()["scenes"]), (std::vector<std::string>{"scene-b"}));
  EXPECT_EQ(studio.finish(), 0);
}

// The second round sets the scene that is already active. It must save, send the event and switch
// the compositor just as the first did, not be skipped as no change.
TEST(SceneCommands, SetActiveSceneSavesSwitchesAndEmitsEveryTime) {
  test::TempDir dir;
  AppState stored = three_scenes();
  Studio studio(dir.path(), true, &stored);
  for (int round = 0; round < 2; ++round) {
    auto lines = studio.call_lines("set_active_scene", {{"sceneId", "scene-b"}});
    ASSERT_EQ(lines.size(), 2u) << JsonValue(lines).dump();
    EXPECT_EQ(lines[0], JsonValue({{"event", "scene:active_changed"}, {"payload", "scene-b"}}));
    EXPECT_EQ(lines[1], JsonValue({{"cmd", "set_active_scene"}, {"ok", nullptr}}));
    EXPECT_EQ(studio.saved()["active_scene_id"], "scene-b");
  }
  // The child has to end before its log is counted, so that the log is complete.
  EXPECT_EQ(studio.finish(), 0);
  const std::string log = studio.log();
  std::size_t switches = 0;
  // The step of one after each hit keeps find from returning the same place again.
  for (std::size_t at = 0; (at = log.find("Switching compositor to scene scene-b", at)) != std::string::npos; ++at)
    ++switches;
  EXPECT_EQ(switches, 2u);
}

// The stored programme scene reads back as it stands after a restart, a
// switch and the deletion of the active scene; none stored reads null.
TEST(SceneCommands, GetActiveSceneAnswersTheStoredProgrammeScene) {
  test::TempDir dir;
  AppState stored = three_scenes();
  stored.active_scene_id = "scene-b";
  {
    // The block ends this child before the next one starts over the same folder.
    Studio studio(dir.path(), true, &stored);
    EXPECT_EQ(studio.ok("get_active_scene"), "scene-b");
    EXPECT_EQ(studio.call_lines("set_active_scene", {{"sceneId", "scene-c"}}).size(), 2u);  // the event, the answer
    EXPECT_EQ(studio.ok("get_active_scene"), "scene-c");
    EXPECT_EQ(studio.finish(), 0);
  }
  {
    // No state is passed, so this child loads what the first one saved: scene-c is active.
    Studio restarted(dir.path());
    EXPECT_EQ(restarted.ok("get_active_scene"), "scene-c");
    // The active scene-c is last in the list, and the first scene takes over, not its neighbour
    // scene-b. Since ok allows a single line, this also shows that the change is sent without an
    // event.
    restarted.ok("delete_scene", {{"sceneId", "scene-c"}});
    EXPECT_EQ(restarted.ok("get_active_scene"), "scene-a");
    EXPECT_EQ(restarted.finish(), 0);
  }
  test::TempDir empty_dir;
  // An empty id is answered as null; the first scene does not step in for it here.
  stored.active_scene_id.clear();
  Studio none(empty_dir.path(), true, &stored);
  EXPECT_TRUE(none.ok("get_active_scene").is_null());
  EXPECT_EQ(none.finish(), 0);
}

// Only an edited state file lets scenes share an id: the first holder keeps
// it, the others get fresh ids at the load with a warning naming them, and
// every command then acts on exactly one scene or source.
TEST(SceneCommands, ScenesThatShareAnIdAreToldApartAtTheLoad) {
  test::TempDir dir;
  AppState stored = three_scenes();
  // The three scenes and the active id are all "same", so after the load the active id can mean
  // just the first scene, which keeps it.
  for (Scene& scene : stored.scenes) scene.id = "same";
  stored.active_scene_id = "same";
  stored.scenes[1].sources[1].id = "src-1";  // two sources of one scene share an id too
  Studio studio(dir.path(), true, &stored);
  JsonValue scenes = studio.scenes();
  std::vector<std::string> ids = ids_of(scenes);
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], "same");
  EXPECT_TRUE(std::regex_match(ids[1], kUuidV4)) << ids[1];
  EXPECT_TRUE(std::regex_match(ids[2], kUuidV4)) << ids[2];
  EXPECT_EQ(ids_of(scenes[1]["sources"])[0], "src-1");
  const std::string fresh_source = ids_of(scenes[1]["sources"])[1];
  EXPECT_TRUE(std::regex_match(fresh_source, kUuidV4)) << fresh_source;
  // The warning names the shared id, the name of the scene that lost it and its new id. The child
  // was started with stderr in this log, so the warning of the load can be found there.
  EXPECT_NE(studio.log().find("the scene id 'same' more than once; the scene 'Intro' there now has the id " + ids[1]),
            std::string::npos)
      << studio.log();
  EXPECT_NE(studio.log().find("the source id 'src-1' more than once"), std::string::npos);

  // Each command reaches one: a source removal, then a scene deletion.
  EXPECT_EQ(studio.call_lines("remove_source", {{"sceneId", ids[1]}, {"sourceId", "src-1"}}).size(), 2u);
  // Both sources were stored as src-1. Removing that id takes the one that kept it and leaves the
  // one with the fresh id.
  EXPECT_EQ(ids_of(studio.scenes()[1]["sources"]), (std::vector<std::string>{fresh_source}));
  studio.ok("delete_scene", {{"sceneId", "same"}});
  EXPECT_EQ(ids_of(studio.scenes()), (std::vector<std::string>{ids[1], ids[2]}));
  // The deleted scene was the active one, so the first of the two left follows it.
  EXPECT_EQ(studio.saved()["active_scene_id"], ids[1]);
  EXPECT_EQ(studio.finish(), 0);
}

// Studio mode never puts a scene that does not exist on programme: a cut or
// a swap to one is refused and changes nothing, and deleting the preview
// scene ends studio mode, with its event before the answer.
TEST(SceneCommands, StudioModeRefusesAPreviewSceneThatDoesNotExist) {
  struct Case {
    const char* what;
    std::optional<std::string> stored_preview;  // as an older file holds it
    const char* enable;                         // then enabled with this id, unless null
    const char* deleted;                        // then this scene deleted, unless null
    const char* error;
  };
  // In the first row enabling accepts the unknown id and still sends its event; the refusal comes
  // with the cut or the swap. The second has the bad id in the file from the start. In the third
  // the deletion has already ended studio mode, so the error is that the mode is off, not that a
  // scene is missing.
  const Case cases[] = {
      {"an unknown id", std::nullopt, "ghost", nullptr, "Preview scene not found: ghost"},
      {"a stored id of no scene", std::string("gone"), nullptr, nullptr, "Preview scene not found: gone"},
      {"the preview scene deleted", std::nullopt, "scene-c", "scene-c", "Studio mode not active"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    AppState stored = three_scenes();
    // Replaces the preview id that three_scenes sets, so a row without a stored preview starts
    // with studio mode off and no id at all.
    stored.studio_mode = c.stored_preview.has_value();
    stored.studio_preview_scene_id = c.stored_preview;
    Studio studio(dir.path(), true, &stored);
    if (c.enable) {
      EXPECT_EQ(studio.call_lines("enable_studio_mode", {{"previewSceneId", c.enable}}).size(), 2u);
    }
    if (c.deleted) {
      auto lines = studio.call_lines("delete_scene", {{"sceneId", c.deleted}});
      ASSERT_EQ(lines.size(), 2u);
      // The event tells that studio mode ended through the deletion, without any command to
      // disable it.
      EXPECT_EQ(lines[0], JsonValue({{"event", "studio:disabled"}, {"payload", nullptr}}));
      EXPECT_TRUE(lines[1].contains("ok")) << lines[1].dump();
      EXPECT_TRUE(studio.saved()["studio_preview_scene_id"].is_null());
      EXPECT_EQ(studio.saved()["studio_mode"], false);
      EXPECT_NE(studio.log().find("Studio mode disabled"), std::string::npos);
      // Deleting another scene afterwards says nothing of studio mode.
      EXPECT_EQ(studio.call_lines("delete_scene", {{"sceneId", "scene-b"}}).size(), 1u);
    }
    // Taken after the enabling and the deletions, since those may change the file; from here on it
    // must stay the same.
    const std::string before = studio.saved_text();
    EXPECT_EQ(studio.error("cut_to_program", JsonValue::object()), c.error);
    EXPECT_EQ(studio.error("swap_preview_program", JsonValue::object()), c.error);
    EXPECT_EQ(studio.ok("get_active_scene"), "scene-a");
    EXPECT_EQ(studio.saved_text(), before) << "a refused cut saves nothing";
    EXPECT_EQ(studio.finish(), 0);
  }
}

TEST(SourceCommands, AddRenameReorderActivateAndPlace) {
  // Started before the Studio, because the screen source needs a display to capture. No window is
  // opened on it, which the refused window source further down relies on.
  test::Xvfb x(640, 360);
  ASSERT_TRUE(x.ok());
  test::TempDir dir;
  AppState stored = three_scenes();
  Studio studio(dir.path(), true, &stored);

  // A new source: a fresh id, the default values, last in its scene, and its
  // event before the answer.
  auto lines = studio.call_lines("add_source", {{"sceneId", "scene-c"}, {"kind", "image"}, {"name", ""}});
  ASSERT_EQ(lines.size(), 2u);
  std::string image = lines[1]["ok"];
  EXPECT_TRUE(std::regex_match(image, kUuidV4)) << image;
  // The payload is a pair: the scene id, then the source id.
  EXPECT_EQ(lines[0], JsonValue({{"event", "source:added"}, {"payload", {"scene-c", image}}}));
  // Only the id, the kind and the placement are set, the rest are the struct's defaults. Since the
  // whole scene is compared, any other field the command filled in differently would fail.
  SceneSource expected;
  expected.id = image;
  expected.kind = SourceKind::image;
  expected.transform = {0, 0, 1, 1, 0, 1};
  std::string expected_json;
  write_scenes_json({Scene{"scene-c", "scene-c", {expected}}}, expected_json);
  EXPECT_EQ(studio.scenes()[2], JsonValue::parse(expected_json)[0]);
  EXPECT_EQ(studio.saved()["scenes"][2], JsonValue::parse(expected_json)[0]);
  EXPECT_NE(studio.log().find("Source added to scene-c: " + image), std::string::npos);

  // Each kind that needs no device is added; one that cannot start its
  // capture leaves no source behind and sends no event.
  std::vector<std::string> ids = {image};
  for (const char* kind : {"text", "screen", "browser", "audio_input"}) {
    auto added = studio.call_lines("add_source", {{"sceneId", "scene-c"}, {"kind", kind}, {"name", "same"}});
    ASSERT_EQ(added.size(), 2u) << kind << JsonValue(added).dump();
    ids.push_back(added[1]["ok"]);
  }
  // A browser source without a URL fails to start its capture, but it is kept and answered as
  // added, with the failure only in the log. The window source that follows is refused outright.
  EXPECT_NE(studio.log().find("BrowserCapture init failed for " + ids[3] + ": BrowserCapture: URL is empty"),
            std::string::npos);
  const std::string before = studio.saved_text();
  EXPECT_EQ(studio.error("add_source", {{"sceneId", "scene-c"}, {"kind", "window"}, {"name", "W"}}),
            "No capture target available for 'W'. Select a screen or window in the source inspector, or check "
            "screen capture permissions.");
  EXPECT_EQ(studio.saved_text(), before);
  EXPECT_EQ(ids_of(studio.scenes()[2]["sources"]), ids);

  struct Case {
    const char* cmd;
    JsonValue args;
    const char* error;
  };
  // Covers three stages: a value of the wrong type or an unknown kind, a scene that does not
  // exist, and a source that is not in the scene named. The kinds heed case, so "Image" is
  // unknown.
  const Case refused[] = {
      {"add_source", {{"sceneId", "scene-c"}, {"kind", "Image"}, {"name", "x"}},
       "invalid args `kind` for command `add_source`: unknown variant `Image`, expected one of `screen`, `window`, "
       "`game`, `camera`, `image`, `browser`, `audio_input`, `text`"},
      {"add_source", {{"sceneId", "nope"}, {"kind", "image"}, {"name", "x"}}, "Scene not found: nope"},
      {"rename_source", {{"sceneId", "scene-b"}, {"sourceId", image}, {"newName", "x"}},
       "Source not found: "},  // a source of another scene
      {"reorder_sources", {{"sceneId", "nope"}, {"orderedIds", JsonValue::array()}}, "Scene not found: nope"},
      {"reorder_sources", {{"sceneId", "scene-c"}, {"orderedIds", {"a", 1}}},
       "invalid args `orderedIds` for command `reorder_sources`: invalid type: integer `1`, expected a string"},
      {"set_source_activation", {{"sourceId", "nope"}, {"previewEnabled", true}, {"onAirEnabled", true}},
       "Source not found: nope"},
      {"set_source_activation", {{"sourceId", image}, {"previewEnabled", 1}, {"onAirEnabled", true}},
       "invalid args `previewEnabled` for command `set_source_activation`: invalid type: integer `1`, expected a "
       "boolean"},
  };
  const std::string kept = studio.saved_text();
  for (const auto& c : refused) {
    std::string want = c.error;
    // The table holds fixed texts, but this error ends in an id made during the run, so the id is
    // added here.
    if (want == "Source not found: ") want += image;
    EXPECT_EQ(studio.error(c.cmd, c.args), want) << c.cmd << " " << c.args.dump();
  }
  EXPECT_EQ(studio.saved_text(), kept);

  studio.ok("rename_source", {{"sceneId", "scene-c"}, {"sourceId", image}, {"newName", ""}});
  studio.ok("rename_source", {{"sceneId", "scene-b"}, {"sourceId", "src-1"}, {"newName", "Logo 2"}});
  EXPECT_EQ(studio.saved()["scenes"][1]["sources"][0]["name"], "Logo 2");

  // The named sources first in the order of their first mention, the others
  // after them in their old order; unknown ids ignored.
  const std::string A = ids[0], B = ids[1], C = ids[2], D = ids[3], E = ids[4];
  struct Order {
    std::vector<std::string> given;
    std::vector<std::string> result;
  };
  // Each row starts from the result of the row before. The first turns A B C D E into C A B D E: C
  // and A are named, "X" is skipped, and B, D and E follow in their old order. In the second the
  // repeated B counts once. The third names nothing and changes nothing.
  const Order orders[] = {
      {{C, "X", A}, {C, A, B, D, E}},
      {{B, A, B}, {B, A, C, D, E}},
      {{}, {B, A, C, D, E}},
      {{E, D, C, B, A, A}, {E, D, C, B, A}},
  };
  for (const auto& o : orders) {
    // With the file gone, its return shows that a save took place, even for the row that leaves
    // the order unchanged.
    fs::remove(studio.state_file());
    EXPECT_TRUE(studio.ok("reorder_sources", {{"sceneId", "scene-c"}, {"orderedIds", o.given}}).is_null());
    EXPECT_EQ(ids_of(studio.scenes()[2]["sources"]), o.result);
    EXPECT_EQ(ids_of(studio.saved()["scenes"][2]["sources"]), o.result) << "saved also when the order stays";
  }

  // Activation finds the source in any scene and writes both flags.
  studio.ok("set_source_activation", {{"sourceId", "src-2"}, {"previewEnabled", false}, {"onAirEnabled", true}});
  // The command was given no scene id; src-2 was found in scene-b. The separate visible flag stays
  // as it was.
  JsonValue src2 = studio.saved()["scenes"][1]["sources"][1];
  EXPECT_EQ(src2["preview_enabled"], false);
  EXPECT_EQ(src2["on_air_enabled"], true);
  EXPECT_EQ(src2["visible"], true);

  // Removing an id the scene does not hold answers null, saves and emits,
  // and leaves the other scene's source where it is.
  fs::remove(studio.state_file());
  // src-1 exists, but in scene-b. The removal looks in the named scene alone, yet still saves and
  // sends the event.
  lines = studio.call_lines("remove_source", {{"sceneId", "scene-c"}, {"sourceId", "src-1"}});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], JsonValue({{"event", "source:removed"}, {"payload", {"scene-c", "src-1"}}}));
  EXPECT_TRUE(lines[1]["ok"].is_null());
  EXPECT_EQ(ids_of(studio.saved()["scenes"][1]["sources"]), (std::vector<std::string>{"src-1", "src-2"}));
  lines = studio.call_lines("remove_source", {{"sceneId", "scene-c"}, {"sourceId", C}});
  ASSERT_EQ(lines.size(), 2u);
  // The last reordering left E, D, C, B, A, and only C is gone.
  EXPECT_EQ(ids_of(studio.saved()["scenes"][2]["sources"]), (std::vector<std::string>{E, D, B, A}));
  EXPECT_EQ(studio.finish(), 0);
}

// The placement is in fractions of the output canvas: the picture is scaled until it touches two
// opposite edges, then centred on the other axis.
TEST(SourceCommands, ANewPictureLandsAtItsOwnAspectFittedInsideTheCanvas) {
  test::Xvfb x(640, 480);  // a 4:3 screen
  ASSERT_TRUE(x.ok());
  // The only window on this display, so the window source has a target; 400 by 100 makes it 4:1.
  test::TestWindow strip(test::TestWindowSpec{0, 0, 400, 100, 0x00ff00, 0, false, "Strip"});
  ASSERT_TRUE(strip.ok());
  test::TempDir dir;
  AppState stored = three_scenes();
  stored.settings.output.width = 1280;
  stored.settings.output.height = 720;
  Studio studio(dir.path(), true, &stored);
  struct Case {
    const char* kind;
    Transform placed;
  };
  // On the 1280 by 720 canvas the 640 by 480 screen grows by 1.5 to 960 by 720: width 960/1280 =
  // 0.75 and x = (1 - 0.75) / 2 = 0.125. The window grows by 3.2 to 1280 by 320: height 320/720 =
  // 0.4444 and y = (1 - 0.4444) / 2 = 0.2778.
  const Case cases[] = {
      {"screen", {0.125f, 0, 0.75f, 1, 0, 1}},         // 4:3 on 16:9: full height, centred
      {"window", {0, 0.277778f, 1, 0.444444f, 0, 1}},  // 4:1: full width
      {"browser", {0, 0, 1, 1, 0, 1}},                 // a page's default size is 16:9
      {"image", {0, 0, 1, 1, 0, 1}},                   // no file yet: no size known
  };
  for (const auto& c : cases) {
    const auto added = studio.call_lines("add_source", {{"sceneId", "scene-c"}, {"kind", c.kind}, {"name", c.kind}});
    ASSERT_TRUE(!added.empty() && added.back().contains("ok")) << c.kind << ": " << JsonValue(added).dump();
    const std::string id = added.back()["ok"];
    const JsonValue scenes = studio.scenes();
    JsonValue placed = JsonValue::object();
    // The sources of earlier rows stay in the scene, so the new one is found by its id. If it is
    // not there, the object stays empty and the check below stops the test.
    for (const auto& source : scenes[2]["sources"])
      if (source["id"] == id) placed = source["transform"];
    ASSERT_FALSE(placed.empty()) << c.kind << ": " << scenes.dump();
    // A missing field reads as -1, which no row expects, so it fails the comparison.
    const float got[] = {placed.value("x", -1.0f), placed.value("y", -1.0f), placed.value("width", -1.0f),
                         placed.value("height", -1.0f), placed.value("rotation", -1.0f), placed.value("opacity", -1.0f)};
    const float want[] = {c.placed.x, c.placed.y, c.placed.width, c.placed.height, c.placed.rotation, c.placed.opacity};
    // A tolerance is needed because values such as 0.277778 are rounded in the table.
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(got[i], want[i], 1e-4) << c.kind << ": " << placed.dump();
  }
}

// Sizes that are not above zero are refused, opacity is limited to 0 to 1, and position and
// rotation are taken as given.
TEST(SourceCommands, TransformIsCheckedClampedAndSaved) {
  test::TempDir dir;
  AppState stored = three_scenes();
  Studio studio(dir.path(), true, &stored);
  auto transform = [](float x, float y, float w, float h, float r, float o) {
    return JsonValue({{"x", x}, {"y", y}, {"width", w}, {"height", h}, {"rotation", r}, {"opacity", o}});
  };
  auto args = [](const char* source, JsonValue t) {
    return JsonValue({{"sceneId", "scene-b"}, {"sourceId", source}, {"transform", std::move(t)}});
  };
  struct Refused {
    JsonValue t;
    const char* source;
    const char* error;
  };
  // Width is checked before height, so a transform with both at zero reports the width. Negative
  // zero is refused like zero and keeps its sign in the text, and tiny values are written out
  // without an exponent. 1e39 lies beyond the largest float, about 3.4e38, so it fails while the
  // arguments are read.
  const Refused refused[] = {
      {transform(0, 0, 0, 1, 0, 1), "src-1", "Invalid transform.width: 0"},
      {transform(0, 0, -0.5f, 1, 0, 1), "src-1", "Invalid transform.width: -0.5"},
      {transform(0, 0, -0.0f, 1, 0, 1), "src-1", "Invalid transform.width: -0"},
      {transform(0, 0, 0, 0, 0, 1), "src-1", "Invalid transform.width: 0"},
      {transform(0, 0, 1, -1e-7f, 0, 1), "src-1", "Invalid transform.height: -0.0000001"},
      // The transform is checked before the source is looked up.
      {transform(0, 0, 1, 0, 0, 1), "nope", "Invalid transform.height: 0"},
      {transform(0.5f, 0.25f, 1, 1, 0, 1), "nope", "Source not found: nope"},
      {JsonValue({{"x", 1e39}, {"y", 0.25}, {"width", 1}, {"height", 1}, {"rotation", 0}, {"opacity", 1}}), "src-1",
       "invalid args `transform` for command `update_source_transform`: invalid value: floating point `1e+39`, "
       "expected f32"},
  };
  const std::string before = studio.saved_text();
  for (const auto& c : refused) EXPECT_EQ(studio.error("update_source_transform", args(c.source, c.t)), c.error);
  EXPECT_EQ(studio.saved_text(), before);

  struct Stored {
    JsonValue t;
    Transform kept;
  };
  // Positions outside the canvas, sizes above 1 and a rotation of 720 are kept; only the opacity
  // changes, 1.5 to 1 and -0.2 to 0. 1e-45f is the smallest positive float and still counts as a
  // width. The last row gives the six values as an array in field order.
  const Stored stored_cases[] = {
      {transform(-2, 7, 3, 2, 720, 1.5f), {-2, 7, 3, 2, 720, 1}},
      {transform(0.1f, 0.2f, 1e-45f, 0.5f, -30, -0.2f), {0.1f, 0.2f, 1e-45f, 0.5f, -30, 0}},
      {JsonValue::array({0.25, 0.5, 0.5, 0.5, 0, 0.3}), {0.25f, 0.5f, 0.5f, 0.5f, 0, 0.3f}},
  };
  for (const auto& c : stored_cases) {
    EXPECT_TRUE(studio.ok("update_source_transform", args("src-1", c.t)).is_null());
    // Exact equality is meant: the floats must come back unchanged from the answer and, below,
    // from the file.
    EXPECT_EQ(transform_of(studio.scenes()[1]["sources"][0]), c.kept);
    // The placement is saved at once, not left for another command's save.
    EXPECT_EQ(transform_of(studio.saved()["scenes"][1]["sources"][0]), c.kept);
  }
  EXPECT_EQ(studio.finish(), 0);
}

// Shows that no save overwrites the file with a list that lacks a scene another creation has
// already answered.
TEST(SceneCommands, FiftyConcurrentCreationsAreAllSaved) {
  test::TempDir dir;
  Studio studio(dir.path(), false);
  // All requests are written before the first answer is read, so that the child can have many of
  // them in hand at once.
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(studio.child().write_line(
        JsonValue({{"cmd", "create_scene"}, {"id", i}, {"args", {{"name", "S" + std::to_string(i)}}}}).dump()));
  std::set<std::string> made;
  for (int i = 0; i < 50; ++i) {
    // The answers may come in any order, so the ids go into a set and are not matched to the
    // requests.
    auto line = studio.child().read_line();
    ASSERT_TRUE(line);
    JsonValue answer = JsonValue::parse(*line);
    ASSERT_TRUE(answer.contains("ok")) << *line;
    made.insert(answer["ok"].get<std::string>());
  }
  EXPECT_EQ(studio.finish(), 0);
  // Read after the child has ended, so later saves cannot change it. The folder began without a
  // state file: the 51 scenes are the fifty made here and the one of the default state.
  JsonValue saved = JsonValue::parse(test::read_file(dir.path() / "orvex" / "state.json"));
  ASSERT_EQ(saved["scenes"].size(), 51u);
  std::set<std::string> in_file;
  for (const auto& scene : saved["scenes"]) in_file.insert(scene["id"].get<std::string>());
  for (const auto& id : made) EXPECT_TRUE(in_file.count(id)) << id;
}

// A save that fails answers its own text and leaves the file as it was; the
// change stays in memory, where the engine follows it (the save is written
// after the body has let its locks go), and the next good save writes it.
TEST(SceneCommands, AFailedSaveLeavesTheFileAndKeepsTheChange) {
  test::TempDir dir;
  AppState stored = three_scenes();
  Studio studio(dir.path(), true, &stored);
  const fs::path tmp = dir.path() / "orvex" / "state.lock";
  const std::string before = studio.saved_text();
  // A folder where the save takes its lock file (the tests run as root, for
  // whom a read-only folder is writable).
  fs::remove(tmp);
  fs::create_directory(tmp);
  const std::string text = "Is a directory (os error 21)";
  // The changes reach different parts of the state: the scene list, a name, the active id, the
  // sources and a placement. The memory checks further down look at each of them.
  const JsonValue calls[] = {
      {{"cmd", "create_scene"}, {"args", {{"name", "New"}}}},
      {{"cmd", "rename_scene"}, {"args", {{"sceneId", "scene-c"}, {"newName", "Renamed"}}}},
      {{"cmd", "set_active_scene"}, {"args", {{"sceneId", "scene-b"}}}},
      {{"cmd", "add_source"}, {"args", {{"sceneId", "scene-c"}, {"kind", "text"}, {"name", "T"}}}},
      {{"cmd", "remove_source"}, {"args", {{"sceneId", "scene-b"}, {"sourceId", "src-2"}}}},
      {{"cmd", "update_source_transform"},
       {"args", {{"sceneId", "scene-b"}, {"sourceId", "src-1"}, {"transform", {0.5, 0, 0.5, 0.5, 0, 1}}}}},
  };
  for (const auto& c : calls) {
    // Some of these commands may send an event before their answer, so the lines are read as they
    // come and only the last is checked.
    auto lines = studio.call_lines(c["cmd"], c["args"]);
    ASSERT_FALSE(lines.empty());
    const std::string error = lines.back().value("error", "");
    EXPECT_NE(error.find(text), std::string::npos) << c.dump() << ": " << lines.back().dump();
  }
  EXPECT_EQ(studio.saved_text(), before);

  JsonValue scenes = studio.scenes();
  // Three stored scenes and "New", whose creation was answered with an error.
  EXPECT_EQ(scenes.size(), 4u);
  EXPECT_EQ(scenes[2]["name"], "Renamed");
  EXPECT_EQ(scenes[2]["sources"].size(), 1u);
  EXPECT_EQ(ids_of(scenes[1]["sources"]), (std::vector<std::string>{"src-1"}));
  EXPECT_EQ(scenes[1]["sources"][0]["transform"]["x"], 0.5);
  EXPECT_EQ(studio.ok("get_active_scene"), "scene-b");

  // Removes the empty folder, so the next save can take its lock again.
  fs::remove(tmp);
  // Renames a scene that none of the failed calls touched. The file must then hold the earlier
  // changes as well, because a save writes the whole state and not just the latest change.
  studio.ok("rename_scene", {{"sceneId", "scene-a"}, {"newName", "A"}});
  JsonValue saved = studio.saved();
  EXPECT_EQ(saved["scenes"], studio.scenes());
  EXPECT_EQ(saved["active_scene_id"], "scene-b");
  EXPECT_EQ(studio.finish(), 0);
}

}  // namespace
}  // namespace orvex
