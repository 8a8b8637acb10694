// The settings and hotkey commands through tools/orvex-cmd: what is stored,
// what the state file holds afterwards, the events and the failure path.
#include <sys/stat.h>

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
  // The cleared action keeps its row, first in the list, without a key.
  EXPECT_EQ(s.answers[9],
            R"("ok":[{"action":"scene_1","accelerator":""},{"action":"start_stream","accelerator":"CmdOrCtrl+Shift+S"},)"
            R"({"action":"Scene_1","accelerator":"F2"},{"action":"bad","accelerator":"Ctrl+Nope"},)"
            R"({"action":"blank","accelerator":""}])");
  EXPECT_TRUE(s.events.empty());

  // Two bindings of one action: only the first changes, and only the first is cleared.
  auto twice = run({{"save_settings", R"({"settings":{"output":[1,1,1,1,1,"libx264"],"rtmp_targets":[],)"
                                      R"("performance_mode":false,"theme":"","hotkeys":[["a","F1"],["a","F2"]]}})"},
                    {"set_hotkey", R"({"binding":["a","F3"]})"},
                    {"get_hotkeys"},
                    {"clear_hotkey", R"({"action":"a"})"},
                    {"get_hotkeys"}});
  EXPECT_EQ(twice.answers[2], R"("ok":[{"action":"a","accelerator":"F3"},{"action":"a","accelerator":"F2"}])");
  EXPECT_EQ(twice.answers[4], R"("ok":[{"action":"a","accelerator":""},{"action":"a","accelerator":"F2"}])");
  // A cleared binding is filled in again at its place.
  auto refilled = run({{"set_hotkey", R"({"binding":["a","F4"]})"}, {"get_hotkeys"}});
  EXPECT_EQ(refilled.answers[1], R"("ok":[{"action":"a","accelerator":"F4"},{"action":"a","accelerator":"F2"}])");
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

// One key, one action: a key bound elsewhere moves, the other action keeps
// its row without a key (stored so, and so after a restart), and the answer
// names it; the same key written another way is the same key.
TEST_F(SettingsCommands, AKeyBoundToAnotherActionMovesToTheNewOne) {
  auto s = run({{"save_settings", R"({"settings":{"output":[1,1,1,1,1,"libx264"],"rtmp_targets":[],)"
                                  R"("performance_mode":false,"theme":"",)"
                                  R"("hotkeys":[["scene_1","F1"],["scene_2","F2"],["record","CmdOrCtrl+R"]]}})"},
                {"set_hotkey", R"({"binding":["scene_2","F1"]})"},
                {"set_hotkey", R"({"binding":["go_live","Ctrl+r"]})"},
                {"set_hotkey", R"({"binding":["go_live","Ctrl+r"]})"},
                {"set_hotkey", R"({"binding":["new_one","F9"]})"},
                {"get_hotkeys"}});
  ASSERT_EQ(s.status, 0) << s.log;
  EXPECT_EQ(s.answers[1], R"("ok":"F1 moved from scene_1")");
  EXPECT_EQ(s.answers[2], R"("ok":"Ctrl+r moved from record")");
  EXPECT_EQ(s.answers[3], R"("ok":null)") << "setting its own key again moves nothing";
  EXPECT_EQ(s.answers[4], R"("ok":null)");
  const char* list = R"([{"action":"scene_1","accelerator":""},{"action":"scene_2","accelerator":"F1"},)"
                     R"({"action":"record","accelerator":""},{"action":"go_live","accelerator":"Ctrl+r"},)"
                     R"({"action":"new_one","accelerator":"F9"}])";
  EXPECT_EQ(s.answers[5], std::string(R"("ok":)") + list);
  EXPECT_EQ(JsonValue::parse(test::read_file(state_file()))["settings"]["hotkeys"], JsonValue::parse(list));
  // After a restart the list is as stored.
  EXPECT_EQ(run({{"get_hotkeys"}}).answers[0], std::string(R"("ok":)") + list);

  // A whole block that binds one key (written either way) to two actions is refused, and changes nothing.
  auto refused = run({{"save_settings", R"({"settings":{"output":[1,1,1,1,1,"libx264"],"rtmp_targets":[],)"
                                        R"("performance_mode":false,"theme":"x",)"
                                        R"("hotkeys":[["a","F3"],["b","CmdOrCtrl+K"],["c","Ctrl+k"]]}})"},
                      {"get_hotkeys"}});
  EXPECT_EQ(refused.answers[0], R"("error":"invalid settings: Ctrl+k is bound to both b and c")");
  EXPECT_EQ(refused.answers[1], std::string(R"("ok":)") + list);
}

// A repeated key in the arguments is refused before the body runs, at any
// depth, as the state reader refuses a repeated member; the same key in two
// different objects is no repeat.
TEST_F(SettingsCommands, ARepeatedArgumentKeyIsRefused) {
  struct Case {
    Call call;
    const char* error;
  };
  const Case cases[] = {
      {{"delete_scene", R"({"sceneId":"a","sceneId":"b"})"},
       "invalid args `sceneId` for command `delete_scene`: repeated key `sceneId`"},
      {{"start_stream", R"({"target":{"label":"a","url":"rtmp://127.0.0.1:9/x","stream_key":"k","label":"b"}})"},
       "invalid args `target` for command `start_stream`: repeated key `label`"},
      {{"save_settings", R"({"settings":{"output":{"width":1,"height":1,"fps":1,"video_bitrate":1,"audio_bitrate":1,)"
                         R"("encoder":"libx264","width":2},"rtmp_targets":[],"performance_mode":false,"theme":""}})"},
       "invalid args `settings` for command `save_settings`: repeated key `width`"},
      {{"update_source_config", R"({"sceneId":"s","sourceId":"x","config":{"list":[{"a":1,"a":2}]}})"},
       "invalid args `config` for command `update_source_config`: repeated key `a`"},
      {{"set_hotkey", R"({"binding":{"action":"a","accelerator":"F1"},"binding":{"action":"b","accelerator":"F2"}})"},
       "invalid args `binding` for command `set_hotkey`: repeated key `binding`"},
  };
  std::vector<Call> calls;
  for (const auto& c : cases) calls.push_back(c.call);
  calls.push_back({"set_hotkey", R"({"binding":{"action":"a","accelerator":"F1"},"other":{"action":"b"}})"});
  calls.push_back({"get_hotkeys"});
  auto s = run(calls);
  ASSERT_EQ(s.status, 0) << s.log;
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(s.answers[i], std::string(R"("error":")") + cases[i].error + "\"") << cases[i].call.args;
  EXPECT_EQ(s.answers[std::size(cases)], R"("ok":null)");
  EXPECT_EQ(s.answers[std::size(cases) + 1], R"("ok":[{"action":"a","accelerator":"F1"}])");
  EXPECT_EQ(s.log.find("Starting stream"), std::string::npos) << "no refused body ran";
}

// The 0644 key file: the key is kept as stored while it cannot be read
// (get_settings says it needs re-entering, a save without a key keeps it),
// and comes back after a restart with the mode mended.
TEST_F(SettingsCommands, AKeyThatCannotBeReadIsKeptUntilTheKeyFileIsMended) {
  ASSERT_EQ(run({{"save_settings", kMinimalSettings}}).answers[0], R"("ok":null)");
  auto stored_key = [&] {
    return JsonValue::parse(test::read_file(state_file()))["settings"]["rtmp_targets"][0]["stream_key"];
  };
  const JsonValue protected_text = stored_key();
  const std::filesystem::path key_file = appdata() / "data" / "orvex" / "secret.key";
  ASSERT_EQ(::chmod(key_file.c_str(), 0644), 0);

  // A save of something else first.
  auto spoiled = run({{"get_settings"}, {"set_hotkey", R"({"binding":["x","F7"]})"}});
  EXPECT_EQ(stored_key(), protected_text);
  JsonValue target = ok_value(spoiled.answers[0])["rtmp_targets"][0];
  EXPECT_EQ(target["stream_key"], "");
  EXPECT_EQ(target["stream_key_note"], "key needs re-entering");
  EXPECT_EQ(target["url"], "rtmp://ingest.example/live");
  // What the page sends back: the settings as read, the key field empty.
  JsonValue page_settings = ok_value(spoiled.answers[0]);
  auto resaved = run({{"save_settings", JsonValue{{"settings", page_settings}}.dump()}, {"get_settings"}});
  EXPECT_EQ(resaved.answers[0], R"("ok":null)");
  EXPECT_EQ(ok_value(resaved.answers[1])["rtmp_targets"][0]["stream_key_note"], "key needs re-entering");
  EXPECT_EQ(stored_key(), protected_text) << "every save writes the stored text back";
  std::size_t warned = 0;
  for (const std::string& log : {spoiled.log, resaved.log})
    for (std::size_t at = 0; (at = log.find("needs re-entering", at)) != std::string::npos; ++at) ++warned;
  EXPECT_EQ(warned, 2u) << "once per start";

  ASSERT_EQ(::chmod(key_file.c_str(), 0600), 0);
  auto mended = run({{"get_settings"}});
  target = ok_value(mended.answers[0])["rtmp_targets"][0];
  EXPECT_EQ(target["stream_key"], "sk_live_SECRET42");
  EXPECT_FALSE(target.contains("stream_key_note"));
}

// A key typed into the ingest address goes into the key field at the save,
// so the file holds it protected; an older file with the key in the url is
// mended at the next start.
TEST_F(SettingsCommands, AKeyInTheIngestAddressIsStoredProtected) {
  auto settings_with = [](const std::string& url) {
    return R"({"settings":{"output":[1,1,1,1,1,"libx264"],"rtmp_targets":[{"label":"Main","url":")" + url +
           R"(","stream_key":""}],"performance_mode":false,"theme":""}})";
  };
  auto s = run({{"save_settings", settings_with("rtmp://ingest.example/live/sk_live_INURL99/")}, {"get_settings"}});
  ASSERT_EQ(s.answers[0], R"("ok":null)");
  JsonValue target = ok_value(s.answers[1])["rtmp_targets"][0];
  EXPECT_EQ(target["url"], "rtmp://ingest.example/live");
  EXPECT_EQ(target["stream_key"], "sk_live_INURL99");
  std::string file = test::read_file(state_file());
  EXPECT_EQ(file.find("INURL99"), std::string::npos) << file;

  // An older file: the key in the clear inside the url.
  JsonValue old = JsonValue::parse(file);
  old["settings"]["rtmp_targets"][0]["url"] = "rtmp://ingest.example/live/sk_live_OLDFILE7";
  old["settings"]["rtmp_targets"][0]["stream_key"] = "";
  test::write_file(state_file(), old.dump(2));
  auto restarted = run({{"get_settings"}});
  target = ok_value(restarted.answers[0])["rtmp_targets"][0];
  EXPECT_EQ(target["url"], "rtmp://ingest.example/live");
  EXPECT_EQ(target["stream_key"], "sk_live_OLDFILE7");
  file = test::read_file(state_file());
  EXPECT_EQ(file.find("OLDFILE7"), std::string::npos) << file;
  EXPECT_EQ(restarted.log.find("OLDFILE7"), std::string::npos) << restarted.log;
}

}  // namespace
}  // namespace orvex
