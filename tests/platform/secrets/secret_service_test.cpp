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

// Runs before every script: $probe is the helper, $dir the temp folder.
constexpr const char* kSessionPrelude = R"sh(
probe=$1; dir=$2
start_keyring() {
  echo -n pw | gnome-keyring-daemon "$@" --unlock --components=secrets >/dev/null 2>&1 || exit 10
}
start_keyring
)sh";

class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!orvex::test::have_program("dbus-run-session") || !orvex::test::have_program("gnome-keyring-daemon"))
      GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed";
    fs::create_directory(run_dir());
    ::chmod(run_dir().c_str(), 0700);
  }

  // Runs `script` in a fresh session; its output (and the session's) goes to
  // a file, so a daemon that outlives the session cannot hold our pipe open.
  int run_in_session(const std::string& script) {
    std::string output;
    int status = orvex::test::run({"sh", "-c", "dbus-run-session -- sh -c \"$0\" sh \"$1\" \"$2\" >\"$3\" 2>&1",
                                   std::string(kSessionPrelude) + script,
                                   ORVEX_TEST_BIN_DIR "/test_helper_secrets_probe", dir_.path().string(),
                                   log_path().string()},
                                  &output);
    log_ = output + orvex::test::read_file(log_path());
    return status;
  }

  std::string text(const char* name) const { return orvex::test::read_file(dir_.path() / name); }
  fs::path run_dir() const { return dir_.path() / "run"; }
  fs::path log_path() const { return dir_.path() / "session.log"; }
  fs::path key_file() const { return dir_.path() / "data" / "orvex" / "secret.key"; }

  TempDir dir_;
  // The keyring daemon keeps its files under the data folder and its sockets
  // under the runtime folder: both in the temp dir, away from the real user's.
  ScopedEnv home_{"HOME", dir_.path().c_str()};
  ScopedEnv data_{"XDG_DATA_HOME", (dir_.path() / "data").c_str()};
  ScopedEnv runtime_{"XDG_RUNTIME_DIR", (dir_.path() / "run").c_str()};
  ScopedEnv no_bus_{"DBUS_SESSION_BUS_ADDRESS", nullptr};
  std::string log_;
};

}  // namespace

TEST_F(SecretServiceTest, KeyLivesInTheKeyringNotInAFile) {
  int status = run_in_session(R"sh(
"$probe" protect "live_keyring_key" > "$dir/a" || exit 11
# A second process finds the same key in the Secret Service.
plain=$("$probe" unprotect "$(cat "$dir/a")") || exit 12
[ "$plain" = live_keyring_key ] || exit 13
"$probe" service-key || exit 14
)sh");
  ASSERT_EQ(status, 0) << log_;

  std::string sealed = text("a");
  EXPECT_TRUE(orvex::secrets::is_protected(sealed));
  EXPECT_FALSE(fs::exists(key_file()));
  EXPECT_TRUE(fs::exists(dir_.path() / "data" / "keyrings"));

  // With the session gone the key is gone with it: nothing was left in a file.
  auto back = orvex::secrets::unprotect(sealed);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.message(), "protected data cannot be read: no key for this user");
}

// A locked keyring (unlock prompt dismissed, or no display to show it on)
// hides the key from lookups. The key must not be replaced then: the save
// goes to the key file instead, and the old texts open again once unlocked.
TEST_F(SecretServiceTest, LockedKeyIsNeverReplaced) {
  int status = run_in_session(R"sh(
"$probe" protect "live_before_lock" > "$dir/a" || exit 11
gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
  --method org.freedesktop.Secret.Service.Lock "[objectpath '/org/freedesktop/secrets/aliases/default']" || exit 12
"$probe" unprotect "$(cat "$dir/a")" 2> "$dir/locked-error" && exit 13
"$probe" protect "live_while_locked" > "$dir/b" || exit 14
# Unlock by starting the keyring daemon again over the same keyring files.
start_keyring --replace
i=0
until "$probe" service-key; do i=$((i+1)); [ $i -gt 100 ] && exit 15; sleep 0.1; done
"$probe" unprotect "$(cat "$dir/a")" > "$dir/a-plain" || exit 16
"$probe" unprotect "$(cat "$dir/b")" > "$dir/b-plain" || exit 17
)sh");
  if (status == 12) GTEST_SKIP() << "this keyring daemon cannot be locked over D-Bus: " << log_;
  ASSERT_EQ(status, 0) << log_;
  EXPECT_EQ(text("locked-error"), "protected data cannot be read: the key in the Secret Service is locked\n");
  EXPECT_EQ(text("a-plain"), "live_before_lock");
  EXPECT_EQ(text("b-plain"), "live_while_locked");
  EXPECT_TRUE(fs::exists(key_file()));  // where the locked-time save went
}
