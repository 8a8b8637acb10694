// Global hotkeys from the studio page in the real window under Xvfb: a key
// captured in the page's hotkey table is registered system-wide and its press
// (xdotool) reaches the page, which carries the action out; a key that cannot
// be registered is refused and the binding before it keeps working.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "state/model.hpp"
#include "state/state_file.hpp"
#include "support/child_pipes.hpp"
#include "support/support.hpp"
#include "support/window_probe.hpp"
#include "support/xvfb.hpp"

namespace orvex {
namespace {

using namespace std::chrono_literals;
using test::PrivateProfile;
using test::Probe;

std::string output_dir() {
  std::string dir = std::string(ORVEX_TEST_BIN_DIR) + "/hotkeys_window_test_output";
  std::filesystem::create_directories(dir);
  return dir;
}

// The studio window on a private X server with a stored state of two scenes and
// the default bindings (registered by the set-up), started up "Ready".
class HotkeysWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x.ok());
    AppState stored = AppState::default_state();
    auto second = Scene::create("Second");
    ASSERT_TRUE(second.ok());
    stored.scenes.push_back(std::move(*second));
    stored.settings.hotkeys = default_hotkeys();
    ASSERT_TRUE(save_app_state(stored).ok());
    second_scene = stored.scenes[1].id;
    probe = std::make_unique<Probe>(output_dir() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log",
                                    true);
    ASSERT_TRUE(probe->ok());
    ASSERT_EQ(probe->wait_line("loaded"), "loaded");
    ASSERT_EQ(probe->eventually("document.getElementById('logs').textContent.includes('Studio ready')", "true", 60s),
              "true");
    ASSERT_EQ(probe->call("window.__hk = []; await __ORVEX__.event.listen('hotkey:action', (e) => window.__hk.push(e.payload));"
                          "return true"),
              "true");
  }
  void TearDown() override {
    if (!probe) return;
    probe->send("close");
    EXPECT_EQ(probe->wait_exit(), 0);
  }

  // Starts the page's key capture on the cell of `action`.
  void listen_on(const std::string& action) {
    ASSERT_EQ(probe->call("document.querySelector('.hotkey-cell[data-action=\"" + action + "\"]').click();"
                          "return document.querySelector('.hotkey-cell[data-action=\"" + action + "\"]').textContent"),
              "\"Press key…\"");
  }
  std::string cell(const std::string& action) {
    return "document.querySelector('.hotkey-cell[data-action=\"" + action + "\"]').textContent";
  }
  std::string stored_accelerator(const std::string& action) {
    return probe->call("const h = await __ORVEX__.core.invoke('get_hotkeys', {});"
                       "return h.find((b) => b.action === '" + action + "').accelerator");
  }
  std::string active_scene() {
    return probe->call("return (await import('/modules/store.js')).snapshot().activeSceneId");
  }

  test::Xvfb x{1600, 1000};
  PrivateProfile profile;
  test::TempDir appdata;
  test::ScopedEnv env{"APPDATA", appdata.path().c_str()};
  std::string second_scene;
  std::unique_ptr<Probe> probe;
};

TEST_F(HotkeysWindow, AKeyCapturedInThePageIsRegisteredAndItsPressSwitchesTheScene) {
  std::string window;
  ASSERT_EQ(test::run({"xdotool", "search", "--name", "^ORVEX$"}, &window), 0);
  window = window.substr(0, window.find('\n'));
  listen_on("scene_2");
  // Typed into the window: the modifiers go down first, the capture waits for the key itself.
  ASSERT_EQ(test::run({"xdotool", "windowfocus", "--sync", window, "key", "ctrl+shift+k"}), 0);
  EXPECT_EQ(probe->eventually(cell("scene_2"), "\"CmdOrCtrl+Shift+K\""), "\"CmdOrCtrl+Shift+K\"");
  EXPECT_EQ(stored_accelerator("scene_2"), "\"CmdOrCtrl+Shift+K\"");
  EXPECT_NE(active_scene(), "\"" + second_scene + "\"");

  // Now a global hotkey: the press goes to the shortcut, and the page switches to the second scene.
  ASSERT_EQ(test::run({"xdotool", "key", "ctrl+shift+k"}), 0);
  EXPECT_EQ(probe->eventually("window.__hk", R"(["scene_2"])"), R"(["scene_2"])");
  EXPECT_EQ(probe->eventually("(await import('/modules/store.js')).snapshot().activeSceneId", "\"" + second_scene + "\""),
            "\"" + second_scene + "\"");
  EXPECT_EQ(probe->call("const s = await __ORVEX__.core.invoke('get_scenes', {}); return s.length"), "2");
}

TEST_F(HotkeysWindow, AKeyHeldByAnotherProgramIsRefusedAndTheBindingBeforeItStays) {
  test::PipedChild grabber({std::string(ORVEX_TEST_BIN_DIR) + "/test_helper_key_grabber", "F10"}, {});
  ASSERT_EQ(grabber.read_line(10000).value_or("<none>"), "grabbed");
  listen_on("scene_2");
  // The real F10 goes to the other program: the press the page sees is its own.
  ASSERT_EQ(probe->call("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'F10', code: 'F10', bubbles: true}));"
                        "return true"),
            "true");
  EXPECT_EQ(probe->eventually(cell("scene_2"), "\"Error\""), "\"Error\"");
  EXPECT_EQ(probe->call("return document.getElementById('logs').textContent.includes("
                        "\"Failed to set hotkey: Failed to register hotkey 'F10' for action 'scene_2': "
                        "hotkey F10 is already taken by another program\")"),
            "true");
  EXPECT_EQ(stored_accelerator("scene_2"), "\"F2\"");
  // A modifier alone is refused the same way.
  EXPECT_EQ(probe->call("try { await __ORVEX__.core.invoke('set_hotkey', {binding: {action: 'scene_2', accelerator: 'Shift'}});"
                        " return 'set'; } catch (e) { return e; }"),
            "\"Failed to register hotkey 'Shift' for action 'scene_2': "
            "hotkey \\\"Shift\\\" is not modifiers followed by one main key\"");
  EXPECT_EQ(stored_accelerator("scene_2"), "\"F2\"");

  // The previous binding still answers its key, and the others still stand.
  ASSERT_EQ(test::run({"xdotool", "key", "F2"}), 0);
  ASSERT_EQ(test::run({"xdotool", "key", "F1"}), 0);
  EXPECT_EQ(probe->eventually("window.__hk", R"(["scene_2","scene_1"])"), R"(["scene_2","scene_1"])");
  EXPECT_EQ(grabber.finish(5000), 0);
}

}  // namespace
}  // namespace orvex
