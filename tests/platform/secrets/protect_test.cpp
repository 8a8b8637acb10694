/*
 * Exercises protect and unprotect against a real key file in a temporary data folder, with the
 * session bus switched off. The first protect creates the key, later calls read the same file, and
 * unprotect only reads it. Most tests therefore seal a text first and then change one thing, such
 * as the text, the data folder or the key file, before trying to open it again. Exact messages are
 * compared because they are what tells one refusal from another. The later tests go below that
 * level, to racing key creation, leftover temporaries, the marker check and the bus check.
 */
#include "platform/secrets/protect.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/secrets/key_store.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;
using namespace orvex::secrets;
using orvex::test::file_mode;
using orvex::test::ScopedEnv;
using orvex::test::TempDir;

namespace {

void write_bytes(const fs::path& path, const std::string& bytes, unsigned mode) {
  // Writing to an existing file keeps its old mode, and a new one is subject to the umask, so the
  // mode is set explicitly afterwards.
  orvex::test::write_file(path, bytes);
  ::chmod(path.c_str(), mode);
}

// A user of our own: data folder in a temp dir, no session bus, so the key file is used.
class ProtectTest : public ::testing::Test {
 protected:
  fs::path data() const { return dir_.path() / "data"; }
  fs::path key_file() const { return data() / "orvex" / "secret.key"; }
  // Replacing the optional's value ends the old override before the new one starts, so the two
  // never overlap. A folder without a key stands for a different user.
  void use_data_folder(const fs::path& path) { data_env_.emplace("XDG_DATA_HOME", path.c_str()); }

  // Must stay the first member: the environment overrides below build their values from its path,
  // and they are destroyed before it.
  TempDir dir_;
  ScopedEnv no_bus_{"DBUS_SESSION_BUS_ADDRESS", nullptr};
  ScopedEnv home_{"HOME", (dir_.path() / "home").c_str()};
  std::optional<ScopedEnv> data_env_{std::in_place, "XDG_DATA_HOME", (dir_.path() / "data").c_str()};
};

// Since 7 is odd, each run of 256 positions yields every byte value once, 16 times over in 4096
// bytes. The text starts with 3 and then 10, a newline, and position 219 gives 1536, which wraps
// to a zero byte, so anything treating the text as a C string or a line would lose data.
std::string all_bytes_4k() {
  std::string text(4096, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7 + 3);
  return text;
}

}  // namespace

TEST_F(ProtectTest, RoundTripsAnyText) {
  const std::vector<std::string> plains = {"", "live_8f3a2b1c9d", "Schlüssel 🔑 ключ 鍵", all_bytes_4k()};
  for (const auto& plain : plains) {
    auto sealed = protect(plain);
    ASSERT_TRUE(sealed) << sealed.message();
    EXPECT_TRUE(is_protected(*sealed));
    EXPECT_EQ(sealed->find('\n'), std::string::npos);
    // An empty string is found in any text at position 0, so the search would fail for the empty
    // case.
    if (plain.size() > 4) {
      EXPECT_EQ(sealed->find(plain), std::string::npos);
    }
    auto back = unprotect(*sealed);
    ASSERT_TRUE(back) << back.message();
    EXPECT_EQ(*back, plain);
  }
}

// Equal sealed texts would reveal equal plain texts, so each call has to mix in something fresh
// while both results still open with the one key.
TEST_F(ProtectTest, SameTextProtectsDifferentlyEachTime) {
  auto a = protect("live_same");
  auto b = protect("live_same");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*unprotect(*a), "live_same");
  EXPECT_EQ(*unprotect(*b), "live_same");
}

TEST_F(ProtectTest, AnyChangedCharacterIsRefused) {
  auto sealed = protect("live_abcdef");
  ASSERT_TRUE(sealed);
  const std::string& text = *sealed;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string changed = text;
    // The replacement always differs from the original character. The loop starts at 0, so the
    // marker is covered as well as the data behind it.
    changed[i] = changed[i] == 'A' ? 'B' : 'A';
    auto back = unprotect(changed);
    EXPECT_FALSE(back) << "accepted a change at " << i;
    if (!back) {
      // A refusal must not carry the plain text into a message that may be shown or logged.
      EXPECT_EQ(back.message().find("live_abcdef"), std::string::npos);
    }
  }
  // Cut short, lengthened, padded with space, or empty after the marker.
  for (const std::string& changed : {text.substr(0, text.size() - 4), text + "AAAA", text + " ", " " + text,
                                     std::string(kProtectedMarker), std::string(kProtectedMarker) + "!!!!"})
    EXPECT_FALSE(unprotect(changed)) << changed;
}

TEST_F(ProtectTest, TellsAWrongKeyFromADamagedText) {
  auto sealed = protect("live_key");
  ASSERT_TRUE(sealed);

  std::string flipped = *sealed;
  // Position 20 behind the marker lies well inside the encoded data, so decoding still succeeds
  // and the refusal comes from the key check. A changed text and a wrong key look alike there and
  // share one message, while a text too short to hold sealed data is called damaged.
  char& c = flipped[kProtectedMarker.size() + 20];
  c = c == 'A' ? 'B' : 'A';  // still base64, different bytes
  EXPECT_EQ(unprotect(flipped).message(), "protected data was made with another key or was changed");
  EXPECT_EQ(unprotect(std::string(kProtectedMarker) + "AAAA").message(),
            "protected data cannot be read: the text is damaged");
  EXPECT_EQ(unprotect("live_plain").message(), "protected data cannot be read: it is not in protected form");
}

TEST_F(ProtectTest, AnotherUsersKeyCannotRead) {
  auto mine = protect("live_mine");
  ASSERT_TRUE(mine);
  use_data_folder(dir_.path() / "other-user");
  // This creates the second user's key. Without it, opening the first text would report a missing
  // key instead of a wrong one.
  auto theirs = protect("live_theirs");
  ASSERT_TRUE(theirs);
  auto back = unprotect(*mine);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.message(), "protected data was made with another key or was changed");
  EXPECT_EQ(*unprotect(*theirs), "live_theirs");
}

TEST_F(ProtectTest, UnprotectWithoutAKeyFailsAndCreatesNone) {
  auto sealed = protect("live_elsewhere");
  ASSERT_TRUE(sealed);
  use_data_folder(dir_.path() / "fresh-user");
  auto back = unprotect(*sealed);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.message(), "protected data cannot be read: no key for this user");
  // Only protect may create a key. One made while reading could not open the text anyway and would
  // hide that the right key is absent.
  EXPECT_FALSE(fs::exists(dir_.path() / "fresh-user"));
}

TEST_F(ProtectTest, KeyFileIsPrivateAndItsFoldersToo) {
  // A strict umask may take bits away; the modes must still come out exact.
  mode_t old_umask = ::umask(0277);
  // Under umask 0277 a file requested as 0600 comes out as 0400 and a folder requested as 0700 as
  // 0500, so the modes have to be set after creation. The data folder does not exist yet, so its
  // mode is decided here too.
  auto sealed = protect("live_x");
  ::umask(old_umask);
  // Checked only after the umask is restored: a failing ASSERT leaves the test at once, and the
  // umask applies to the whole process.
  ASSERT_TRUE(sealed) << sealed.message();
  EXPECT_EQ(file_mode(key_file()), 0600u);
  EXPECT_EQ(fs::file_size(key_file()), 32u) << "an AES-256 key";
  EXPECT_EQ(file_mode(key_file().parent_path()), 0700u);
  EXPECT_EQ(file_mode(data()), 0700u);
  // Only the key itself is left behind (no temporary files).
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(key_file().parent_path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"secret.key"});
}

TEST_F(ProtectTest, UnusableKeyFilesAreRefused) {
  auto sealed = protect("live_x");
  ASSERT_TRUE(sealed);
  const std::string good = orvex::test::read_file(key_file());

  struct Case {
    std::string bytes;
    unsigned mode;
    std::string message_part;
  };
  // The length cases give 31, 33 and 0 bytes with a correct mode; the mode cases keep the correct
  // 32 bytes, so each file has a single reason to be refused.
  const std::vector<Case> cases = {
      {good.substr(0, 31), 0600, "has the wrong length"},
      {good + "x", 0600, "has the wrong length"},
      {"", 0600, "has the wrong length"},
      {good, 0640, "is open to other users (mode 0640); it must be 0600"},
      {good, 0604, "is open to other users (mode 0604)"},
  };
  for (const auto& c : cases) {
    write_bytes(key_file(), c.bytes, c.mode);
    auto back = unprotect(*sealed);
    ASSERT_FALSE(back);
    EXPECT_NE(back.message().find(c.message_part), std::string::npos) << back.message();
    EXPECT_NE(back.message().find(key_file().string()), std::string::npos) << back.message();
    // protect must refuse as well rather than replace the file, because a new key would make texts
    // sealed earlier unreadable.
    auto again = protect("live_y");
    ASSERT_FALSE(again);
    EXPECT_NE(again.message().find(c.message_part), std::string::npos) << again.message();
  }

  // With the original bytes and mode back, the text sealed at the start opens again, so a refusal
  // is not remembered.
  write_bytes(key_file(), good, 0600);
  EXPECT_EQ(*unprotect(*sealed), "live_x");
}

TEST_F(ProtectTest, KeyFileOfAnotherOwnerIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  auto sealed = protect("live_x");
  ASSERT_TRUE(sealed);
  // Contents and mode stay as they were, leaving the owner as the only difference.
  ASSERT_EQ(::chown(key_file().c_str(), 65534, 65534), 0);
  auto back = unprotect(*sealed);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.message(),
            "protected data cannot be read: the key file " + key_file().string() + " belongs to another user");
}

TEST_F(ProtectTest, KeyFileSymlinkIsRefused) {
  auto sealed = protect("live_x");
  ASSERT_TRUE(sealed);
  // The key behind the link keeps its bytes, owner and mode, so the link itself is what causes the
  // refusal.
  fs::rename(key_file(), dir_.path() / "moved.key");
  fs::create_symlink(dir_.path() / "moved.key", key_file());
  EXPECT_FALSE(unprotect(*sealed));
}

TEST_F(ProtectTest, KeyFileLocation) {
  EXPECT_EQ(default_key_file_path(), key_file());
  {
    // Without a usable XDG_DATA_HOME the path falls back to .local/share under HOME, which the
    // fixture points into the temporary folder.
    ScopedEnv unset("XDG_DATA_HOME", nullptr);
    EXPECT_EQ(default_key_file_path(), dir_.path() / "home" / ".local/share/orvex/secret.key");
  }
  {
    ScopedEnv relative("XDG_DATA_HOME", "relative/data");  // not absolute: ignored
    EXPECT_EQ(default_key_file_path(), dir_.path() / "home" / ".local/share/orvex/secret.key");
  }
}

TEST_F(ProtectTest, RacingCreatorsEndWithOneKey) {
  auto store_path = dir_.path() / "race" / "orvex" / "secret.key";
  constexpr int kThreads = 8;
  std::vector<std::optional<Key>> keys(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      // Each thread uses its own store object, so the threads meet only in the file system. A
      // thread that loses the race must return the winner's key, not the one it generated.
      auto key = make_key_file_store(store_path)->create();
      // Each thread writes only its own element, so no lock is needed. A failed creation leaves it
      // empty, which the loop after the joins reports.
      if (key) keys[i] = *key;
    });
  for (auto& t : threads) t.join();
  for (const auto& key : keys) {
    ASSERT_TRUE(key);
    EXPECT_TRUE(*key == *keys[0]);
  }
  auto loaded = make_key_file_store(store_path)->load();
  // Two levels: the outer value says that loading worked, the inner one that a key was there.
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_TRUE(**loaded == *keys[0]);
}

// What a start killed while it made the key file leaves behind (its
// temporary, with or without the key already in place) is removed at the
// next start; a temporary of a creation still under way is not.
TEST_F(ProtectTest, TemporariesOfAKilledCreationAreRemovedAtTheNextStart) {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // The child must be reaped here, since an exited but unreaped process still occupies its id and
  // could pass for a running one.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string gone = std::to_string(child);
  const std::string alive = std::to_string(::getpid());
  const fs::path folder = key_file().parent_path();

  struct Case {
    std::string name;
    bool old;
    bool removed;
  };
  // A temporary's name is a dot, the key file's name, the creator's process id and 16 lowercase
  // hex digits. A young file goes only if its process is gone; an hour-old one goes even though
  // its process lives. The last four names each break one part of the pattern and stay, although
  // their process is gone.
  const std::vector<Case> cases = {
      {".secret.key." + gone + ".0123456789abcdef", false, true},    // its process is gone
      {".secret.key." + alive + ".0123456789abcdef", false, false},  // a creation under way
      {".secret.key." + alive + ".fedcba9876543210", true, true},    // far older than a creation takes
      {".secret.key." + gone + ".0123", false, false},               // not a name we make
      {".secret.key." + gone + ".0123456789ABCDEF", false, false},
      {".other.key." + gone + ".0123456789abcdef", false, false},
      {"secret.key." + gone + ".0123456789abcdef", false, false},
  };
  for (bool key_in_place : {false, true}) {
    SCOPED_TRACE(key_in_place ? "the key file was linked" : "no key file yet");
    fs::remove_all(folder);
    fs::create_directories(folder);
    if (key_in_place) {
      ASSERT_TRUE(protect("live_x"));
    }
    for (const auto& c : cases) {
      write_bytes(folder / c.name, std::string(kKeySize, 'k'), 0600);
      // Backdated after the write, which would otherwise reset the time to now.
      if (c.old)
        fs::last_write_time(folder / c.name, fs::file_time_type::clock::now() - std::chrono::hours(1));
    }
    fs::create_directory(folder / (".secret.key." + gone + ".aaaaaaaaaaaaaaaa"));  // not a file: left alone

    tidy_key_storage();
    for (const auto& c : cases) EXPECT_EQ(fs::exists(folder / c.name), !c.removed) << c.name;
    EXPECT_TRUE(fs::is_directory(folder / (".secret.key." + gone + ".aaaaaaaaaaaaaaaa")));
    // Tidying neither removes a finished key nor creates a missing one.
    EXPECT_EQ(fs::exists(key_file()), key_in_place);
  }

  // A creation tidies too, and then makes its key as usual.
  fs::remove_all(folder);
  fs::create_directories(folder);
  // Four bytes are no usable key, but the name and the dead process decide the removal, not the
  // contents.
  write_bytes(folder / (".secret.key." + gone + ".0123456789abcdef"), "half", 0600);
  ASSERT_TRUE(protect("live_y"));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"secret.key"});
}

TEST(IsProtected, OnlyTheMarkerCounts) {
  EXPECT_TRUE(is_protected(std::string(kProtectedMarker) + "AAAA"));
  // The marker alone already counts, because only the prefix is examined; unprotect still refuses
  // it for lack of data.
  EXPECT_TRUE(is_protected(kProtectedMarker));
  // The marker must stand at the very start, with the same case, version and closing colon.
  for (const char* plain : {"", "live_8f3a2b1c9d", "sk_live_orvex-protected:v1:", "orvex-protected:v2:AAAA",
                            "ORVEX-PROTECTED:v1:AAAA", " orvex-protected:v1:AAAA", "orvex-protected:v1"})
    EXPECT_FALSE(is_protected(plain)) << plain;
}

TEST(SecretServiceAvailable, FalseWithoutASessionBus) {
  ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  EXPECT_FALSE(secret_service_available());
  // Here an address is set but nothing listens there, so having the variable is not enough. The
  // overrides nest and are undone in reverse order.
  ScopedEnv dead_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvex-bus");
  EXPECT_FALSE(secret_service_available());
}
