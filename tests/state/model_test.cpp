#include "state/model.hpp"

#include <gtest/gtest.h>

using namespace orvex;

TEST(Model, DefaultStateHasOneSceneWhichIsActive) {
  AppState s = AppState::default_state();
  ASSERT_EQ(s.scenes.size(), 1u);
  EXPECT_EQ(s.scenes[0].name, "Scene 1");
  EXPECT_EQ(s.active_scene_id, s.scenes[0].id);
  EXPECT_TRUE(s.scenes[0].sources.empty());
  EXPECT_EQ(s.settings.output, (OutputSettings{1920, 1080, 60, 6000, 160, "libx264"}));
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

TEST(Model, RecordDefaults) {
  AudioSettings a;
  EXPECT_EQ(a.gain_db, 0.0f);
  EXPECT_EQ(a.filters.noise_gate_db, -45.0f);
  EXPECT_EQ(a.filters.eq_preset, "flat");
  EXPECT_FALSE(a.device_id);
  EXPECT_EQ(AiFilters{}, (AiFilters{"", false, false}));
}
