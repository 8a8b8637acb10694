// The Secret Service path, in a private session bus with its own keyring
// daemon: the probe helper runs inside `dbus-run-session`, so the test's own
// process never touches a bus.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/secrets/protect.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;
using orvex::test::ScopedEnv;
using orvex::test::TempDir;

namespace {

constexpr const char* kSessionScript = R"sh(
probe=$1; out=$2
echo -n pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 10
"$probe" protect "live_keyring_key" > "$out" || exit 11
# A second process finds the same key in the Secret Service.
plain=$("$probe" unprotect "$(cat "$out")") || exit 12
[ "$plain" = live_keyring_key ] || exit 13
"$probe" service-key || exit 14
)sh";

}  // namespace

TEST(SecretService, KeyLivesInTheKeyringNotInAFile) {
  if (!orvex::test::have_program("dbus-run-session") || !orvex::test::have_program("gnome-keyring-daemon"))
    GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed";

  TempDir dir;
  fs::path run_dir = dir.path() / "run";
  fs::create_directory(run_dir);
  ::chmod(run_dir.c_str(), 0700);
  // The keyring daemon keeps its files under the data folder and its sockets
  // under the runtime folder: both in the temp dir, away from the real user's.
  ScopedEnv home("HOME", dir.path().c_str());
  ScopedEnv data("XDG_DATA_HOME", (dir.path() / "data").c_str());
  ScopedEnv runtime("XDG_RUNTIME_DIR", run_dir.c_str());
  ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", nullptr);

  fs::path out = dir.path() / "protected.txt";
  fs::path log = dir.path() / "session.log";
  // The session's output goes to a file: a daemon that outlives the session
  // must not hold our pipe open.
  std::string output;
  int status = orvex::test::run(
      {"sh", "-c", "dbus-run-session -- sh -c \"$0\" sh \"$1\" \"$2\" >\"$3\" 2>&1", kSessionScript,
       ORVEX_TEST_BIN_DIR "/test_helper_secrets_probe", out.string(), log.string()},
      &output);
  ASSERT_EQ(status, 0) << output << orvex::test::read_file(log);

  std::string sealed = orvex::test::read_file(out);
  EXPECT_TRUE(orvex::secrets::is_protected(sealed));
  EXPECT_FALSE(fs::exists(dir.path() / "data" / "orvex" / "secret.key"));
  EXPECT_TRUE(fs::exists(dir.path() / "data" / "keyrings"));

  // With the session gone the key is gone with it: nothing was left in a file.
  auto back = orvex::secrets::unprotect(sealed);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.message(), "protected data cannot be read: no key for this user");
}
