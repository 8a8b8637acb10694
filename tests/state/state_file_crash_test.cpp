// State files written by whole processes: a save killed at any moment, and
// two processes saving into one folder at once.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "platform/secrets/protect.hpp"
#include "state/model.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;
using namespace orvex;
using orvex::test::ScopedEnv;
using orvex::test::TempDir;

namespace {

const std::string kSaveLoop = ORVEX_TEST_BIN_DIR "/test_helper_save_loop";

// The state folder and the key folder of one test user, without a session bus.
struct SavingUser {
  TempDir dir;
  ScopedEnv appdata{"APPDATA", dir.path().c_str()};
  ScopedEnv data{"XDG_DATA_HOME", (dir.path() / "data").c_str()};
  ScopedEnv no_bus{"DBUS_SESSION_BUS_ADDRESS", nullptr};
  fs::path state_json() const { return dir.path() / "orvex" / "state.json"; }
};

// Checks that `text` is one whole round of the save loop: it loads, its key
// turns back into the key of its round, and its theme has its round's length.
// Answers the round's label ("<tag>-<n>" or "<n>"), or the fault.
::testing::AssertionResult is_whole_round(const std::string& text, std::string* label = nullptr) {
  auto loaded = AppState::from_json_text(text);
  if (!loaded) return ::testing::AssertionFailure() << loaded.message() << " (" << text.size() << " bytes)";
  if (loaded->settings.rtmp_targets.size() != 1u) return ::testing::AssertionFailure() << "not one target";
  auto key = secrets::unprotect(loaded->settings.rtmp_targets[0].stream_key);
  if (!key) return ::testing::AssertionFailure() << key.message();
  const std::string round_label = loaded->active_scene_id.substr(std::string("round-").size());
  if (*key != "key-" + round_label)
    return ::testing::AssertionFailure() << "key " << *key << " in round " << loaded->active_scene_id;
  const unsigned long round = std::stoul(round_label.substr(round_label.rfind('-') + 1));
  if (loaded->settings.theme.size() != (round * 7919) % 300000)
    return ::testing::AssertionFailure() << "theme of " << loaded->settings.theme.size() << " bytes in round "
                                         << round_label;
  if (label) *label = round_label;
  return ::testing::AssertionSuccess();
}

}  // namespace

TEST(StateFileCrash, KilledSavesLeaveALoadableStateFile) {
  SavingUser user;
  const std::string helper_log = (user.dir.path() / "helper.log").string();

  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delay_ms(5, 400);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int kills = 0, checked = 0;
  while (kills < 40 && std::chrono::steady_clock::now() < deadline) {
    int pid = test::spawn({kSaveLoop}, helper_log);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the save loop ended by itself: " << test::read_file(helper_log);
    ++kills;

    if (!fs::exists(user.state_json())) continue;  // killed before its first save
    ++checked;
    ASSERT_TRUE(is_whole_round(test::read_file(user.state_json()))) << "after kill " << kills;
  }
  EXPECT_GE(kills, 10);
  EXPECT_GT(checked, 0);
}

TEST(StateFileProcesses, TwoSavingProcessesNeverMixTheirTexts) {
  SavingUser user;
  const std::string log_a = (user.dir.path() / "a.log").string(), log_b = (user.dir.path() / "b.log").string();
  int a = test::spawn({kSaveLoop, "a"}, log_a);
  int b = test::spawn({kSaveLoop, "b"}, log_b);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);

  std::set<char> writers;
  int reads = 0, faults = 0;
  std::string first_fault;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!fs::exists(user.state_json())) continue;
    std::string label;
    auto whole = is_whole_round(test::read_file(user.state_json()), &label);
    ++reads;
    if (whole) {
      writers.insert(label.front());
    } else if (faults++ == 0) {
      first_fault = whole.message();
    }
  }
  test::terminate(a);
  test::terminate(b);
  // Every save of both succeeded.
  for (const std::string& log : {log_a, log_b}) {
    const std::string failures = test::read_file(log);
    EXPECT_TRUE(failures.empty()) << failures.substr(0, failures.find('\n'));
  }

  EXPECT_EQ(faults, 0) << "of " << reads << " reads; the first: " << first_fault;
  EXPECT_GT(reads, 50);
  EXPECT_EQ(writers, (std::set<char>{'a', 'b'}));
}
