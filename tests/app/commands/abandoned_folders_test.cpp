// A studio (tools/orvex-cmd) killed while it previews a scene with a picture
// and a page leaves its temporary folders in the user's runtime folder; the
// next start removes them, and keeps the folders of a process that lives.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "media/private_folder.hpp"
#include "state/state_file.hpp"
#include "support/child_pipes.hpp"
#include "support/eventually.hpp"
#include "support/support.hpp"
#include "support/live_ffmpeg.hpp"

namespace orvex {
namespace {

namespace fs = std::filesystem;

// Checks that a start of the tool clears the temporary folders of an earlier run that was killed.
// The setup saves a state with one scene holding a picture and a page, which both runs load from
// the same data folder. The first run previews the scene until its folders appear and is then
// killed; the second must remove exactly those. Both runs and this process use one runtime folder,
// so a folder held by the test can show that those of living processes stay.
class AbandonedFolders : public ::testing::Test {
 protected:
  // A failed assertion in here keeps the test body from running, so the test can rely on the
  // picture, the page and the saved state.
  void SetUp() override {
    ORVEX_SKIP_WITHOUT_FFMPEG();
    picture_ = dir_.path() / "blue.png";
    ASSERT_EQ(test::run_captured({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                  "color=c=blue:s=64x64", "-frames:v", "1", picture_.string()})
                  .status,
              0);
    page_ = dir_.path() / "page.html";
    test::write_file(page_, "<html><body style=\"margin:0;background:#00ff00\"></body></html>");
    SceneSource picture;
    picture.id = "img";
    picture.name = "Picture";
    picture.kind = SourceKind::image;
    picture.transform = {0, 0, 0.5f, 0.5f, 0, 1};
    picture.config = {{"path", picture_.string()}};
    // Starts as a copy to share the transform; the id, name, kind and config must then all be
    // replaced.
    SceneSource web = picture;
    web.id = "web";
    web.name = "Page";
    web.kind = SourceKind::browser;
    // No address yet: the test supplies the page through update_source_config once the preview
    // runs.
    web.config = JsonValue::object();
    Scene scene;
    scene.id = "scene-a";
    scene.name = "A";
    scene.sources = {picture, web};
    AppState state = AppState::default_state();
    state.scenes = {scene};
    state.active_scene_id = "scene-a";
    // The state is saved by this process, which env() does not affect, so the variable is set here
    // for the rest of the setup.
    test::ScopedEnv appdata("APPDATA", dir_.path().c_str());
    ASSERT_TRUE(save_app_state(state));
  }

  test::EnvChanges env() const {
    return {{"APPDATA", dir_.path().string()},
            {"XDG_DATA_HOME", (dir_.path() / "data").string()},
            {"XDG_RUNTIME_DIR", runtime_.path().string()},
            {"DISPLAY", std::nullopt},
            {"ORVEX_LOG", std::nullopt},
            {"NO_COLOR", "1"}};
  }
  fs::path folders() const { return runtime_.path() / "orvex"; }
  // Errors end the listing instead of throwing, because the folder may not exist yet when polling
  // begins. A missing folder gives an empty set.
  std::set<fs::path> folders_now() const {
    std::set<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(folders(), ec), end; !ec && it != end; it.increment(ec)) out.insert(it->path());
    return out;
  }
  test::TempDir dir_;
  test::TempDir runtime_;
  fs::path picture_, page_;
};

TEST_F(AbandonedFolders, TheNextStartRemovesTheFoldersOfAStudioThatWasKilled) {
  const std::string err = (dir_.path() / "first.log").string();
  auto studio = std::make_unique<test::PipedChild>(std::vector<std::string>{test::orvex_cmd_path(), "--serial"}, env(), err);
  ASSERT_TRUE(studio->running());
  // A missing answer becomes readable text, so it shows up in the comparison.
  auto ask = [&](const JsonValue& request) {
    EXPECT_TRUE(studio->write_line(request.dump()));
    return studio->read_line(120000).value_or("<no answer>");
  };
  EXPECT_EQ(ask({{"cmd", "start_preview"}, {"args", {{"sceneId", "scene-a"}, {"fps", 5}, {"previewWidth", 320}}}}),
            R"({"cmd":"start_preview","ok":"orvex-preview://localhost/frame"})");
  const JsonValue page = {{"url", "file://" + page_.string()}, {"width", 320}, {"height", 180}, {"fps", 5}};
  EXPECT_EQ(ask({{"cmd", "update_source_config"}, {"args", {{"sceneId", "scene-a"}, {"sourceId", "web"}, {"config", page}}}}),
            R"({"cmd":"update_source_config","ok":null})");

  // The composition's, the picture's and the page's folders.
  auto named = [](const std::set<fs::path>& all, const std::string& prefix) {
    return std::count_if(all.begin(), all.end(), [&](const fs::path& p) { return p.filename().string().starts_with(prefix); });
  };
  std::set<fs::path> left;
  // Polls because an answer does not prove that the folders exist. The last listing stays in left,
  // which is the list the later checks go through.
  ASSERT_TRUE(test::eventually([&] {
    left = folders_now();
    return named(left, "orvex-graph-") >= 1 && named(left, "orvex-images-") >= 1 && named(left, "orvex-browser-") >= 1;
  }, std::chrono::seconds(60)))
      << left.size() << " folders\n" << test::read_file(err);
  // SIGKILL cannot be caught, so no handler or destructor of the studio gets to remove its
  // folders.
  ASSERT_EQ(::kill(studio->pid(), SIGKILL), 0);
  EXPECT_EQ(studio->finish(30000), -1);
  studio.reset();

  // A folder of a process that lives (this one) beside them.
  auto held = [&] {
    // The variable is changed only while the folder is made; held itself must live to the end of
    // the test.
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", runtime_.path().c_str());
    return PrivateFolder::make("orvex-held-");
  }();
  ASSERT_TRUE(held) << held.message();
  // Were it somewhere else, its survival would say nothing about the cleanup.
  ASSERT_EQ(held->path().parent_path(), folders());
  // If they had already gone, their absence after the second start would prove nothing.
  for (const fs::path& folder : left) EXPECT_TRUE(fs::exists(folder)) << folder << " was left by the killed studio";
  // Its children (the composition, the page's browser) end once their pipes close; one that
  // still wrote into a folder could keep it.
  EXPECT_TRUE(test::eventually([&] { return test::processes_naming(folders().string() + "/").empty(); }, std::chrono::seconds(60)));

  // A log of its own, so the messages searched for below can only come from the second run.
  const std::string again_err = (dir_.path() / "second.log").string();
  test::PipedChild again({test::orvex_cmd_path(), "--serial"}, env(), again_err);
  ASSERT_TRUE(again.write_line(R"({"cmd":"get_active_scene","args":{}})"));
  EXPECT_EQ(again.read_line(120000).value_or("<no answer>"), R"({"cmd":"get_active_scene","ok":"scene-a"})");
  // Checked at once, without polling: the removal must be complete by the time the first answer
  // arrives.
  for (const fs::path& folder : left) EXPECT_FALSE(fs::exists(folder)) << folder;
  EXPECT_TRUE(fs::exists(held->path()));
  const std::string log = test::read_file(again_err);
  for (const fs::path& folder : left)
    EXPECT_NE(log.find("Removed " + folder.string() + ", left by a run that has ended"), std::string::npos) << log;
  EXPECT_EQ(again.finish(), 0);
}

}  // namespace
}  // namespace orvex
