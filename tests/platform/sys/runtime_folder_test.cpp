#include "platform/sys/runtime_folder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace fs = std::filesystem;
namespace sys = orvex::platform::sys;
using orvex::test::ScopedEnv;
using orvex::test::TempDir;

namespace {

// A process that makes a locked folder in `parent`, starts `sleep` (which would
// inherit the lock if it could), tells the sleeper's pid on a pipe, then is
// killed before it can remove anything. Answers the folder and the sleeper.
struct Orphans {
  fs::path folder;
  pid_t sleeper = -1;
};
Orphans folder_of_a_killed_process(const fs::path& parent) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    auto folder = sys::LockedFolder::make(parent, "orvex-test-");
    if (!folder) ::_exit(1);
    orvex::test::write_file(folder->path() / "inside", "x");
    const pid_t sleeper = orvex::test::spawn({"sleep", "30"});
    const std::string report = folder->path().string() + "\n" + std::to_string(sleeper) + "\n";
    (void)!::write(pipe_fds[1], report.data(), report.size());
    ::kill(::getpid(), SIGKILL);
  }
  ::close(pipe_fds[1]);
  std::string report;
  char buf[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  const auto line = report.find('\n');
  if (line == std::string::npos) return {};
  return {fs::path(report.substr(0, line)), static_cast<pid_t>(std::stoi(report.substr(line + 1)))};
}

}  // namespace

TEST(RuntimeFolder, TheSessionsRuntimeFolderWhenItIsPrivateElseFreshFoldersInTheTemporaryFolder) {
  TempDir dir;
  const fs::path fit = dir.path() / "run";
  const fs::path open = dir.path() / "open";
  const fs::path tmp = dir.path() / "tmp";
  const fs::path spaced = dir.path() / "run with space";
  for (const fs::path& p : {fit, open, tmp, spaced}) fs::create_directory(p);
  ::chmod(fit.c_str(), 0700);
  ::chmod(spaced.c_str(), 0700);
  ::chmod(open.c_str(), 0755);
  ::chmod(tmp.c_str(), 01777);
  const sys::RuntimeFolder in_tmp{tmp, "orvex-" + std::to_string(::geteuid()) + "-"};
  struct Case {
    std::optional<std::string> runtime;  // XDG_RUNTIME_DIR
    sys::RuntimeFolder expected;
  };
  const Case cases[] = {
      {fit.string(), {fit / "orvex", ""}},
      {std::nullopt, in_tmp},
      {"relative/run", in_tmp},
      {open.string(), in_tmp},  // others may enter it
      {(dir.path() / "missing").string(), in_tmp},
      {spaced.string(), in_tmp},  // could not be written into a graph as it stands
  };
  ScopedEnv tmpdir("TMPDIR", tmp.c_str());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runtime.value_or("(unset)"));
    ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime ? c.runtime->c_str() : nullptr);
    auto folder = sys::private_runtime_folder();
    ASSERT_TRUE(folder) << folder.message();
    EXPECT_EQ(*folder, c.expected);
    auto made = sys::LockedFolder::make(folder->parent, folder->name_prefix + "orvex-x-");
    ASSERT_TRUE(made) << made.message();
    EXPECT_EQ(made->path().parent_path(), c.expected.parent);
    EXPECT_TRUE(made->path().filename().string().starts_with(c.expected.name_prefix + "orvex-x-"));
    EXPECT_EQ(orvex::test::file_mode(made->path()), 0700u);
  }
  // A temporary folder where another user could remove or swap what is made there.
  ::chmod(tmp.c_str(), 0777);
  ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  auto refused = sys::private_runtime_folder();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.message(), "the temporary folder " + tmp.string() +
                                   " cannot hold private folders: other users can remove what is in it (mode 777)");
}

// The name the studio once used in the temporary folder, taken first by
// another user (their folder open to all, a link, a file): it takes nothing
// from the studio, whose folders are fresh ones of its own; the cleanup
// leaves theirs alone and removes only this user's that no one holds.
TEST(RuntimeFolder, ANameTakenFirstByAnotherUserTakesNothing) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 01777);
  ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  ScopedEnv tmpdir("TMPDIR", dir.path().c_str());
  const std::string prefix = "orvex-" + std::to_string(::geteuid()) + "-";
  const fs::path old_name = dir.path() / ("orvex-" + std::to_string(::geteuid()));
  const fs::path theirs = dir.path() / (prefix + "orvex-images-AAAAAA");
  struct Case {
    const char* what;
    void (*make)(const fs::path&);
  };
  const Case cases[] = {
      {"a folder open to all", [](const fs::path& p) { fs::create_directory(p); ::chmod(p.c_str(), 0777); }},
      {"a link", [](const fs::path& p) { fs::create_directory_symlink("/tmp", p); }},
      {"a file", [](const fs::path& p) { orvex::test::write_file(p, ""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(old_name);
    fs::remove_all(theirs);
    c.make(old_name);
    if (::geteuid() == 0) {  // only root can hand them to another user
      (void)::lchown(old_name.c_str(), 65534, 65534);
      fs::create_directory(theirs);
      ::chmod(theirs.c_str(), 0700);
      ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    }
    auto place = sys::private_runtime_folder();
    ASSERT_TRUE(place) << place.message();
    auto made = sys::LockedFolder::make(place->parent, place->name_prefix + "orvex-images-");
    ASSERT_TRUE(made) << made.message();
    EXPECT_EQ(made->path().parent_path(), dir.path());
    EXPECT_NE(made->path(), theirs);
    struct stat st {};
    ASSERT_EQ(::lstat(made->path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto swept = sys::remove_abandoned_folders(place->parent, place->name_prefix);
    EXPECT_TRUE(swept.failed.empty());
    EXPECT_EQ(swept.removed, std::vector<fs::path>{}) << "theirs, a link or a held folder was taken";
    EXPECT_TRUE(fs::exists(made->path()));
    EXPECT_TRUE(fs::exists(fs::symlink_status(old_name)));
    if (::geteuid() == 0) {
      EXPECT_TRUE(fs::exists(theirs));
    }
  }
}

TEST(LockedFolder, OnlyTheFoldersOfEndedProcessesAreRemoved) {
  TempDir parent;
  auto live = sys::LockedFolder::make(parent.path(), "orvex-live-");
  ASSERT_TRUE(live) << live.message();
  EXPECT_EQ(live->path().parent_path(), parent.path());
  EXPECT_TRUE(live->path().filename().string().starts_with("orvex-live-"));
  EXPECT_EQ(orvex::test::file_mode(live->path()), 0700u);
  orvex::test::write_file(live->path() / "kept", "x");

  // Ended: a killed maker whose child lives on, and a maker killed before it named its folder.
  const Orphans orphans = folder_of_a_killed_process(parent.path());
  ASSERT_FALSE(orphans.folder.empty());
  ASSERT_GT(orphans.sleeper, 0);
  const fs::path staging = parent.path() / ".new-orvex-graph-abc123";
  fs::create_directory(staging);
  // Not folders of a process: left alone.
  const fs::path link = parent.path() / "orvex-link";
  fs::create_directory_symlink(orphans.folder, link);
  orvex::test::write_file(parent.path() / "orvex-file", "x");

  auto swept = sys::remove_abandoned_folders(parent.path());
  ::kill(orphans.sleeper, SIGKILL);
  EXPECT_TRUE(swept.failed.empty());
  std::vector<fs::path> removed = swept.removed;
  std::sort(removed.begin(), removed.end());
  std::vector<fs::path> expected = {staging, orphans.folder};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
  EXPECT_FALSE(fs::exists(orphans.folder));
  EXPECT_TRUE(fs::exists(live->path() / "kept"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(parent.path() / "orvex-file"));

  // The object's end removes its folder; moving it on does not.
  sys::LockedFolder moved = std::move(*live);
  const fs::path path = moved.path();
  EXPECT_TRUE(fs::exists(path));
  ASSERT_TRUE(moved.remove());
  EXPECT_FALSE(fs::exists(path));
}
