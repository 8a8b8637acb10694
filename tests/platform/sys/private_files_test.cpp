// The one whole-file write and the private folders: the user's alone
// whatever the umask, never through a link, and all or nothing.
#include "platform/sys/private_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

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

}  // namespace
}  // namespace orvex
