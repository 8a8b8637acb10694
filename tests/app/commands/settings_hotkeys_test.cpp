// The settings and hotkey commands through tools/orvex-cmd: what is stored,
// what the state file holds afterwards, the events and the failure path.
#include <gtest/gtest.h>

#include "cmd_session.hpp"

namespace orvex {
namespace {

using test::Call;

constexpr const char* kDefaultSettings =
    R"("ok":{"output":{"width":1920,"height":1080,"fps":60,"video_bitrate":6000,"audio_bitrate":160,"encoder":"libx264"},)"
    R"("rtmp_targets":[],"performance_mode":false,"theme":"","chosen_preset":null,)"
    R"("recording":{"output_dir":"","format":"mkv","quality_crf":23},"hotkeys":[],)"
    R"("transition":{"kind":"cut","duration_ms":500},"marlowix_bot_id":null,"marlowix_overlay_id":null,)"
    R"("marlowix_origin":"https://api.marlowix.com"})";

// Only the four required keys: the rest takes its defaults.
constexpr const char* kMinimalSettings =
    R"({"settings":{"output":{"width":0,"height":0,"fps":0,"video_bitrate":4500,"audio_bitrate":128,"encoder":"libx264"},)"
    R"("rtmp_targets":[{"label":"Main","url":"rtmp://ingest.example/live","stream_key":"sk_live_SECRET42","platform":null}],)"
    R"("performance_mode":false,"theme":"neon"}})";

class SettingsCommands : public test::OrvexCmdTest {};

TEST_F(SettingsCommands, SaveStoresTheWholeBlockWithDefaultsAndTheKeyProtected) {
  auto s = run({{"get_settings"},
                {"save_settings", kMinimalSettings},
                {"get_settings"},
                {"set_performance_mode", R"({"enabled":true})"},
                {"set_performance_mode", R"({"enabled":true})"},
                {"get_settings"}});
  ASSERT_EQ(s.status, 0) << s.log;
  EXPECT_EQ(s.answers[0], kDefaultSettings);
  EXPECT_EQ(s.answers[1], R"("ok":null)");
  JsonValue saved = ok_value(s.answers[2]);
  ASSERT_TRUE(saved.is_object()) << s.answers[2];
  // Zeros are stored as sent (the engine alone makes them 1).
  EXPECT_EQ(saved["output"], JsonValue::parse(
                                 R"({"width":0,"height":0,"fps":0,"video_bitrate":4500,"audio_bitrate":128,"encoder":"libx264"})"));
  EXPECT_EQ(saved["rtmp_targets"][0]["stream_key"], "sk_live_SECRET42");
  EXPECT_EQ(saved["theme"], "neon");
  EXPECT_EQ(saved["recording"], JsonValue::parse(R"({"output_dir":"","format":"mkv","quality_crf":23})"));
  EXPECT_EQ(saved["transition"], JsonValue::parse(R"({"kind":"cut","duration_ms":500})"));
  ASSERT_EQ(saved["hotkeys"].size(), 14u);
  EXPECT_EQ(saved["hotkeys"][0], JsonValue::parse(R"({"action":"scene_1","accelerator":"F1"})"));
  EXPECT_EQ(saved["hotkeys"][13], JsonValue::parse(R"({"action":"mute_toggle","accelerator":"CmdOrCtrl+Shift+M"})"));
  EXPECT_TRUE(saved["chosen_preset"].is_null());

  // The runtime switch: announced and logged each time, the stored flag untouched.
  EXPECT_EQ(s.events, (std::vector<std::string>{"perf:mode_changed true", "perf:mode_changed true"}));
  std::size_t logged = 0;
  for (std::size_t at = 0; (at = s.log.find(" INFO orvex::media: Performance mode: true\n", at)) != std::string::npos; ++at)
    ++logged;
  EXPECT_EQ(logged, 2u) << s.log;
  EXPECT_EQ(s.answers[5], s.answers[2]);

  // The key never stands in the clear in the file, and comes back after a restart.
  std::string file = test::read_file(state_file());
  EXPECT_EQ(file.find("SECRET42"), std::string::npos) << file;
  EXPECT_NE(file.find("\"Main\""), std::string::npos);
  auto again = run({{"get_settings"}});
  EXPECT_EQ(ok_value(again.answers[0])["rtmp_targets"][0]["stream_key"], "sk_live_SECRET42");
}

TEST_F(SettingsCommands, HotkeysChangeTheFirstBindingOfAnActionInPlaceOrAppend) {
  auto s = run({{"get_hotkeys"},
                {"set_hotkey", R"({"binding":{"action":"scene_1","accelerator":"F1"}})"},
                {"set_hotkey", R"({"binding":["start_stream","CmdOrCtrl+Shift+S"]})"},
                {"set_hotkey", R"({"binding":{"action":"Scene_1","accelerator":"F2","extra":1}})"},
                {"set_hotkey", R"({"binding":{"action":"scene_1","accelerator":"F5"}})"},
                {"clear_hotkey", R"({"action":"scene_1"})"},
                {"clear_hotkey", R"({"action":"nobody"})"},
                {"set_hotkey", R"({"binding":{"action":"bad","accelerator":"Ctrl+Nope"}})"},
                {"set_hotkey", R"({"binding":{"action":"blank","accelerator":""}})"},
                {"get_hotkeys"}});
  ASSERT_EQ(s.status, 0) << s.log;
  EXPECT_EQ(s.answers[0], R"("ok":[])");
  for (std::size_t i = 1; i <= 8; ++i) EXPECT_EQ(s.answers[i], R"("ok":null)") << i;
  EXPECT_EQ(s.answers[9],
            R"("ok":[{"action":"scene_1","accelerator":""},{"action":"start_stream","accelerator":"CmdOrCtrl+Shift+S"},)"
            R"({"action":"Scene_1","accelerator":"F2"},{"action":"bad","accelerator":"Ctrl+Nope"},)"
            R"({"action":"blank","accelerator":""}])");
  EXPECT_TRUE(s.events.empty());

  // Two bindings of one action: only the first changes.
  auto twice = run({{"save_settings", R"({"settings":{"output":[1,1,1,1,1,"libx264"],"rtmp_targets":[],)"
                                      R"("performance_mode":false,"theme":"","hotkeys":[["a","F1"],["a","F2"]]}})"},
                    {"set_hotkey", R"({"binding":["a","F3"]})"},
                    {"get_hotkeys"},
                    {"clear_hotkey", R"({"action":"a"})"},
                    {"get_hotkeys"}});
  EXPECT_EQ(twice.answers[2], R"("ok":[{"action":"a","accelerator":"F3"},{"action":"a","accelerator":"F2"}])");
  EXPECT_EQ(twice.answers[4], R"("ok":[{"action":"a","accelerator":""},{"action":"a","accelerator":"F2"}])");
}

TEST_F(SettingsCommands, AClearOfAnUnknownActionStillWritesTheStateFile) {
  auto s = run({{"clear_hotkey", R"({"action":"nobody"})"}});
  EXPECT_EQ(s.answers[0], R"("ok":null)");
  EXPECT_TRUE(std::filesystem::exists(state_file()));
}

TEST_F(SettingsCommands, AFailedSaveAnswersTheWriteErrorAndKeepsTheChangeInMemory) {
  // The state folder's place is taken by a file: nothing can be saved.
  test::write_file(appdata() / "orvex", "not a folder");
  auto s = run({{"save_settings", kMinimalSettings},
                {"get_settings"},
                {"set_hotkey", R"({"binding":["go_live","F12"]})"},
                {"clear_hotkey", R"({"action":"scene_1"})"},
                {"get_hotkeys"}});
  ASSERT_EQ(s.status, 0) << s.log;
  for (std::size_t i : {0u, 2u, 3u}) {
    EXPECT_EQ(s.answers[i].rfind("\"error\":\"", 0), 0u) << s.answers[i];
    EXPECT_NE(s.answers[i].find("(os error "), std::string::npos) << s.answers[i];
  }
  EXPECT_EQ(ok_value(s.answers[1])["theme"], "neon");
  JsonValue hotkeys = ok_value(s.answers[4]);
  ASSERT_EQ(hotkeys.size(), 15u);
  EXPECT_EQ(hotkeys[0], JsonValue::parse(R"({"action":"scene_1","accelerator":""})"));
  EXPECT_EQ(hotkeys[14], JsonValue::parse(R"({"action":"go_live","accelerator":"F12"})"));
}

}  // namespace
}  // namespace orvex
