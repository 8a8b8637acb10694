// A save killed at any moment leaves a state.json that loads.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "platform/secrets/protect.hpp"
#include "state/model.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;
using namespace orvex;
using orvex::test::ScopedEnv;
using orvex::test::TempDir;

TEST(StateFileCrash, KilledSavesLeaveALoadableStateFile) {
  TempDir dir;
  ScopedEnv appdata("APPDATA", dir.path().c_str());
  ScopedEnv data("XDG_DATA_HOME", (dir.path() / "data").c_str());
  ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  const fs::path state_json = dir.path() / "orvex" / "state.json";
  const std::string helper = ORVEX_TEST_BIN_DIR "/test_helper_save_loop";
  const std::string helper_log = (dir.path() / "helper.log").string();

  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delay_ms(5, 400);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int kills = 0, checked = 0;
  while (kills < 40 && std::chrono::steady_clock::now() < deadline) {
    int pid = test::spawn({helper}, helper_log);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the save loop ended by itself: " << test::read_file(helper_log);
    ++kills;

    if (!fs::exists(state_json)) continue;  // killed before its first save
    ++checked;
    std::string text = test::read_file(state_json);
    auto loaded = AppState::from_json_text(text);
    ASSERT_TRUE(loaded.ok()) << "after kill " << kills << ": " << loaded.message() << " (" << text.size() << " bytes)";
    ASSERT_EQ(loaded->settings.rtmp_targets.size(), 1u);
    auto key = secrets::unprotect(loaded->settings.rtmp_targets[0].stream_key);
    ASSERT_TRUE(key.ok()) << key.message();
    EXPECT_EQ(*key, "key-" + loaded->active_scene_id.substr(std::string("round-").size()));
  }
  EXPECT_GE(kills, 10);
  EXPECT_GT(checked, 0);
}
