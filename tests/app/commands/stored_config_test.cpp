// A source config that the state file could not read back, through the
// commands that store one (tools/orvex-cmd): refused with nothing stored, so
// the next start reads every scene.
#include <gtest/gtest.h>

#include <filesystem>

#include "cmd_session.hpp"
#include "state/state_file.hpp"

namespace orvex {
namespace {

std::string nested(const std::string& open, const std::string& close, int depth, const std::string& inner = "1") {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

class StoredConfig : public test::OrvexCmdTest {
 protected:
  void SetUp() override {
    auto scene = [](const char* id, const char* name) {
      Scene s;
      s.id = id;
      s.name = name;
      return s;
    };
    SceneSource picture;
    picture.id = "img";
    picture.name = "Picture";
    picture.kind = SourceKind::image;
    picture.transform = {0, 0, 1, 1, 0, 1};
    picture.config = {{"path", "/nowhere.png"}};
    AppState state = AppState::default_state();
    state.scenes = {scene("scene-a", "A"), scene("scene-b", "B")};
    state.scenes[0].sources = {picture};
    state.active_scene_id = "scene-b";
    test::ScopedEnv env("APPDATA", appdata().c_str());
    ASSERT_TRUE(save_app_state(state));
  }

  test::CmdSession run_here(const std::vector<test::Call>& calls) const { return run(calls, {{"DISPLAY", std::nullopt}}); }
};

TEST_F(StoredConfig, AConfigTheStateFileCannotHoldIsRefusedAndTheNextStartKeepsEveryScene) {
  const std::string on_img = R"({"sceneId":"scene-a","sourceId":"img","config":)";
  const std::string too_deep =
      R"x("error":"The source config is nested deeper than the state file can hold (at most 122 levels)")x";
  // The deepest config the file holds: with the state, "scenes", the scene, "sources" and the
  // source around it, 127 levels stand open.
  const std::string deepest = nested("[", "]", 122);
  struct Case {
    std::string config;
    std::string answer;
  };
  const Case cases[] = {
      {nested("[", "]", 123), too_deep},
      {nested(R"({"a":)", "}", 130), too_deep},
      {nested(R"([{"k":)", "}]", 100), too_deep},
      {nested("[", "]", 500), too_deep},
      {deepest, R"("ok":null)"},
  };
  std::vector<test::Call> calls;
  for (const Case& c : cases) calls.push_back({"update_source_config", on_img + c.config + "}"});
  auto first = run_here(calls);
  ASSERT_EQ(first.status, 0) << first.log;
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(first.answers[i], cases[i].answer) << cases[i].config.substr(0, 40);

  // The next start reads the file it left: both scenes, the deepest config.
  auto second = run_here({{"get_scenes"}});
  ASSERT_EQ(second.status, 0) << second.log;
  JsonValue scenes = ok_value(second.answers[0]);
  ASSERT_TRUE(scenes.is_array()) << second.answers[0];
  ASSERT_EQ(scenes.size(), 2u) << second.log;
  EXPECT_EQ(scenes[0]["name"], "A");
  EXPECT_EQ(scenes[1]["name"], "B");
  EXPECT_EQ(scenes[0]["sources"][0]["config"], JsonValue::parse(deepest));
  for (const auto& entry : std::filesystem::directory_iterator(appdata() / "orvex"))
    EXPECT_EQ(entry.path().filename().string().find("unreadable"), std::string::npos) << entry.path();
}

}  // namespace
}  // namespace orvex
