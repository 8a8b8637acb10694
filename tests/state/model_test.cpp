/*
 * Checks the state a new studio starts with, the ids of new scenes, the default hotkeys and the
 * reading of sources stored without some settings. The last of these writes a state, removes
 * members from the JSON and reads it back.
 */
#include "state/model.hpp"

#include <gtest/gtest.h>

#include "state/record_writers.hpp"
#include "state/state_json_reader.hpp"

using namespace orvex;

TEST(Model, DefaultStateHasOneSceneWhichIsActive) {
  AppState s = AppState::default_state();
  ASSERT_EQ(s.scenes.size(), 1u);
  EXPECT_EQ(s.scenes[0].name, "Scene 1");
  EXPECT_EQ(s.active_scene_id, s.scenes[0].id);
  EXPECT_TRUE(s.scenes[0].sources.empty());
  EXPECT_EQ(s.settings.output, (OutputSettings{1920, 1080, 60, 6000, 160, "libx264"}));
  // A new state has no bindings, although a settings object read without a hotkey list gets the
  // default ones.
  EXPECT_TRUE(s.settings.hotkeys.empty());
  EXPECT_TRUE(s.settings.rtmp_targets.empty());
  EXPECT_EQ(s.settings.transition, (TransitionConfig{TransitionKind::cut, 500}));
  EXPECT_EQ(s.settings.recording, (RecordingSettings{"", "mkv", 23}));
  EXPECT_FALSE(s.studio_mode);
  EXPECT_FALSE(s.studio_preview_scene_id);
}

TEST(Model, SceneIdsAreFreshVersion4Uuids) {
  auto a = Scene::create("a");
  auto b = Scene::create("b");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->id, b->id);
  for (const std::string& id : {a->id, b->id}) {
    ASSERT_EQ(id.size(), 36u);
    for (int i : {8, 13, 18, 23}) EXPECT_EQ(id[i], '-');
    EXPECT_EQ(id[14], '4');
    // The first digit of the fourth group carries the variant in its top two bits, 10, which
    // leaves 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    for (char c : id) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  }
}

TEST(Model, DefaultHotkeysAreTheFourteenBindings) {
  auto h = default_hotkeys();
  ASSERT_EQ(h.size(), 14u);
  EXPECT_EQ(h.front(), (HotkeyBinding{"scene_1", "F1"}));
  EXPECT_EQ(h[9], (HotkeyBinding{"start_stream", "CmdOrCtrl+Shift+S"}));
  EXPECT_EQ(h.back(), (HotkeyBinding{"mute_toggle", "CmdOrCtrl+Shift+M"}));
}

// A source stored before it had sound settings or AI filters reads with the
// values the page and the sound chain start from.
TEST(Model, SourcesStoredWithoutSoundOrAiSettingsReadWithTheirStartingValues) {
  AppState state = AppState::default_state();
  SceneSource source;
  source.id = "s";
  source.name = "S";
  source.kind = SourceKind::image;
  // These values all differ from the defaults, so any that survived the removal below would show.
  source.audio.gain_db = 6.0f;
  source.audio.filters.noise_gate_db = -20.0f;
  source.audio.filters.eq_preset = "voice";
  source.audio.device_id = "mic";
  source.ai_filters.background_mode = "blur";
  state.scenes[0].sources.push_back(source);
  JsonValue file = JsonValue::parse(write_app_state_pretty(state));
  // A reference into the file, so that erasing here changes what is dumped and read later.
  JsonValue& stored = file["scenes"][0]["sources"][0];
  // A count of 1 proves that the member was really written under this name; otherwise the test
  // would remove nothing and pass or fail for the wrong reason.
  ASSERT_EQ(stored.erase("audio"), 1u);
  ASSERT_EQ(stored.erase("ai_filters"), 1u);

  auto read = state_json::read_app_state(file.dump());
  ASSERT_TRUE(read) << read.message();
  const SceneSource& got = read->scenes[0].sources[0];
  EXPECT_EQ(got.audio.gain_db, 0.0f);
  EXPECT_EQ(got.audio.filters.noise_gate_db, -45.0f);
  EXPECT_EQ(got.audio.filters.eq_preset, "flat");
  EXPECT_FALSE(got.audio.device_id);
  EXPECT_EQ(got.ai_filters, (AiFilters{"", false, false}));
}
