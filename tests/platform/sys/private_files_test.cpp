// The one whole-file write and the private folders: the user's alone
// whatever the umask, never through a link, and all or nothing.
#include "platform/sys/private_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/sys/file_lock.hpp"
#include "support/lock_holder.hpp"
#include "support/support.hpp"

namespace orvex {
namespace {

namespace fs = std::filesystem;

struct Umask {
  explicit Umask(mode_t mask) : before(::umask(mask)) {}
  ~Umask() { ::umask(before); }
  mode_t before;
};

TEST(PrivateFiles, WholeFilesAndFoldersAreTheUsersAloneAndNeverWrittenThroughALink) {
  test::TempDir dir;
  for (mode_t mask : {mode_t{0}, mode_t{0777}}) {
    SCOPED_TRACE(mask);
    Umask umask(mask);
    const fs::path folder = dir.path() / ("a" + std::to_string(mask)) / "b";
    ASSERT_TRUE(platform::sys::make_private_folders(folder));
    EXPECT_EQ(test::file_mode(folder), 0700u);
    EXPECT_EQ(test::file_mode(folder.parent_path()), 0700u);
    ASSERT_TRUE(platform::sys::write_private_file(folder / "f.json", "one"));
    EXPECT_EQ(test::file_mode(folder / "f.json"), 0600u);
    EXPECT_EQ(test::read_file(folder / "f.json"), "one");
  }
  // A link in the file's place is replaced; what it points at stays as it was.
  const fs::path precious = dir.path() / "precious";
  test::write_file(precious, "precious");
  const fs::path path = dir.path() / "state.json";
  fs::create_symlink(precious, path);
  ASSERT_TRUE(platform::sys::write_private_file(path, "new"));
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(test::read_file(path), "new");
  EXPECT_EQ(test::read_file(precious), "precious");
  // A failed rename (a folder in the way) leaves what was there and no temporary.
  const fs::path blocked = dir.path() / "blocked";
  fs::create_directories(blocked / "inside");
  auto failed = platform::sys::write_private_file(blocked, "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.message(), "Is a directory (os error 21)");
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  // A file in the way of a folder is named.
  auto in_the_way = platform::sys::make_private_folders(precious / "sub");
  ASSERT_FALSE(in_the_way);
  EXPECT_EQ(in_the_way.message(), "cannot create the folder " + precious.string() + ": Not a directory (os error 20)");
}

// A folder that is not the user's own is refused with words that name it and
// say what to do; the user's own folder, a sticky shared one and a missing one pass.
TEST(PrivateFiles, AFolderAnotherUserOwnsOrCanWriteIntoIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to uid 65534 needs root";
  test::TempDir dir;
  struct Case {
    const char* name;
    mode_t mode;
    bool theirs;
    const char* words;  // empty: accepted
  };
  const Case cases[] = {
      {"theirs-open", 0777, true, "belongs to another user (uid 65534)"},
      {"theirs-closed", 0700, true, "belongs to another user (uid 65534)"},
      {"mine-open", 0777, false, "can be written by other users (mode 0777): run `chmod 700 "},
      {"mine-group", 0770, false, "can be written by other users (mode 0770): run `chmod 700 "},
      {"mine-sticky", 01777, false, ""},
      {"mine-readable", 0755, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir.path() / c.name;
    fs::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    if (c.theirs) {
      ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    }
    auto checked = platform::sys::check_own_folder(folder, "state folder");
    if (*c.words == '\0') {
      EXPECT_TRUE(checked) << checked.message();
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.message().starts_with("The state folder " + folder.string())) << checked.message();
    EXPECT_NE(checked.message().find(c.words), std::string::npos) << checked.message();
    EXPECT_NE(checked.message().find("chmod 700 " + folder.string()), std::string::npos) << checked.message();
  }
  // Through a link: what it leads to is judged, and a link of another user's is refused itself.
  const fs::path link = dir.path() / "link";
  fs::create_symlink(dir.path() / "theirs-open", link);
  auto through = platform::sys::check_own_folder(link, "key folder");
  ASSERT_FALSE(through);
  EXPECT_NE(through.message().find("The key folder " + link.string() + " (a link to a folder) belongs to another user"),
            std::string::npos)
      << through.message();
  const fs::path their_link = dir.path() / "their-link";
  fs::create_symlink(dir.path() / "mine-readable", their_link);
  ASSERT_EQ(::lchown(their_link.c_str(), 65534, 65534), 0);
  auto theirs = platform::sys::check_own_folder(their_link, "state folder");
  ASSERT_FALSE(theirs);
  EXPECT_NE(theirs.message().find("is a link that belongs to another user (uid 65534)"), std::string::npos)
      << theirs.message();
  EXPECT_TRUE(platform::sys::check_own_folder(dir.path() / "missing", "state folder"));
}

// Only the temporaries of the names asked for, in the whole-file write's own
// form, regular files of the user's, go.
TEST(PrivateFiles, LeftTemporariesOfTheGivenNamesGoAndNothingElse) {
  test::TempDir dir;
  const char* gone[] = {".state.json.123-4.tmp", ".auth.json.9-10.tmp"};
  const char* kept[] = {".state.json.x-4.tmp", ".state.json.12.tmp", ".other.json.1-1.tmp",
                        "state.json.1-1.tmp",  ".state.json.1-1.tmp.bak", "state.json"};
  for (const char* name : gone) test::write_file(dir.path() / name, "x");
  for (const char* name : kept) test::write_file(dir.path() / name, "x");
  // A link of the right name is no temporary of ours; what it points at stays.
  fs::create_symlink(dir.path() / "state.json", dir.path() / ".state.json.5-5.tmp");
  EXPECT_EQ(platform::sys::remove_left_temporaries(dir.path(), {"state.json", "auth.json"}), 2u);
  for (const char* name : gone) EXPECT_FALSE(fs::exists(dir.path() / name)) << name;
  for (const char* name : kept) EXPECT_TRUE(fs::exists(dir.path() / name)) << name;
  EXPECT_TRUE(fs::is_symlink(dir.path() / ".state.json.5-5.tmp"));
}

// A lock another process holds is waited for no longer than asked, and is
// taken as soon as that process is gone.
TEST(FileLock, ALockHeldByAnotherProcessIsWaitedForWithinItsPatience) {
  test::TempDir dir;
  const fs::path path = dir.path() / "state.lock";
  test::LockHolder holder(path);
  if (!holder.holding()) GTEST_SKIP() << "flock (util-linux) is not installed or took no lock";
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto held = platform::sys::ExclusiveFileLock::try_acquire(path, std::chrono::milliseconds{300});
  const auto waited = Clock::now() - start;
  ASSERT_TRUE(held) << held.message();
  EXPECT_FALSE(*held);
  EXPECT_GE(waited, std::chrono::milliseconds{300});
  auto bounded = platform::sys::ExclusiveFileLock::acquire(path);
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.message(), path.string() + " is held by another process");
  holder.release();
  auto taken = platform::sys::ExclusiveFileLock::try_acquire(path, std::chrono::milliseconds{0});
  ASSERT_TRUE(taken) << taken.message();
  EXPECT_TRUE(*taken);
}

}  // namespace
}  // namespace orvex
