// One studio per state folder, and only in a folder of the user's own: the
// real studio programs (orvex-cmd and the window's) started on real folders,
// the other user played by uid 65534.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "state/model.hpp"
#include "state/record_writers.hpp"
#include "support/child_pipes.hpp"
#include "support/support.hpp"

namespace orvex {
namespace {

namespace fs = std::filesystem;

test::EnvChanges studio_env(const fs::path& base, const fs::path& data) {
  return {{"APPDATA", base.string()},
          {"XDG_DATA_HOME", data.string()},
          {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
          {"DISPLAY", std::nullopt},
          {"WAYLAND_DISPLAY", std::nullopt},
          {"NO_COLOR", "1"}};
}

// Every entry under `dir` (the folder itself included) with its kind, mode,
// owner, change time and bytes: equal only when nothing there was touched.
std::map<std::string, std::string> everything_in(const fs::path& dir) {
  std::map<std::string, std::string> out;
  auto note = [&](const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    std::string what = fmt::format("{:o} {} {}.{} {}.{}", st.st_mode, st.st_uid, st.st_mtim.tv_sec,
                                   st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
    if (S_ISREG(st.st_mode)) what += " " + test::read_file(path);
    if (S_ISLNK(st.st_mode)) what += " -> " + fs::read_symlink(path).string();
    out[path.lexically_relative(dir.parent_path()).string()] = what;
  };
  note(dir);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) note(it->path());
  return out;
}

std::string get_scenes_line() { return "{\"cmd\":\"get_scenes\",\"id\":1}\n"; }

// A second studio, either program, on a folder that a running one holds says
// so and changes nothing there (not even the temporaries a killed save left);
// once the first is killed with SIGKILL a new one starts and tidies them.
TEST(StateFolder, ASecondStudioOnAHeldFolderLeavesItUntouchedAndAKilledOneLetsGo) {
  test::TempDir dir;
  const fs::path base = dir.path() / "roaming";
  const fs::path folder = base / "orvex";
  const auto env = studio_env(base, dir.path() / "data");
  test::PipedChild first({test::orvex_cmd_path(), "--serial"}, env, (dir.path() / "first.log").string());
  ASSERT_TRUE(first.write_line(R"({"cmd":"create_scene","args":{"name":"Kept by the first"}})"));
  auto made = first.read_line();
  ASSERT_TRUE(made);
  ASSERT_NE(made->find("\"ok\""), std::string::npos) << *made;
  const fs::path left = folder / ".state.json.4194000-7.tmp";
  test::write_file(left, "{\"scenes\": [");
  const auto before = everything_in(folder);

  const std::string sentence = "Another ORVEX is running with this state folder (" + folder.string() + ").";
  for (const std::string& program : {test::orvex_cmd_path(), test::orvex_path()}) {
    SCOPED_TRACE(program);
    test::RunResult second = test::run_captured({program}, env, get_scenes_line(), 60000);
    EXPECT_EQ(second.status, 101) << second.err;
    EXPECT_NE(second.err.find(sentence), std::string::npos) << second.err;
    // No answer (the window's program logs on standard output).
    EXPECT_EQ(second.out.find("\"cmd\""), std::string::npos) << second.out;
    EXPECT_EQ((second.out + second.err).find("Could not load saved state"), std::string::npos) << second.err;
    EXPECT_EQ(everything_in(folder), before);
  }

  ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
  EXPECT_EQ(first.finish(), -1);
  test::RunResult next = test::run_captured({test::orvex_cmd_path(), "--serial"}, env, get_scenes_line(), 60000);
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_NE(next.out.find("Kept by the first"), std::string::npos) << next.out;
  EXPECT_FALSE(fs::exists(left));
  EXPECT_NE(next.err.find("Removed 1 unfinished save left by an interrupted run"), std::string::npos) << next.err;
}

// Runs a command as uid 65534, as another local user would.
int as_other_user(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  return test::run(argv);
}

// A state folder (or key folder) another user made, reached directly or
// through a link, or one of the user's own that others can write into, is
// refused with words that name it and what to do, before anything in it is
// read or written: no lock file appears, no load is tried, no byte changes.
TEST(StateFolder, AFolderThatIsNotTheUsersOwnIsRefusedBeforeAnythingInItIsRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "playing another user needs root";
  if (!test::have_program("setpriv")) GTEST_SKIP() << "setpriv (util-linux) is not installed";
  test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // Where APPDATA points into a folder anyone can create in, as /tmp.
  const fs::path shared = dir.path() / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  AppState attacker = AppState::default_state();
  attacker.settings.rtmp_targets = {{"Theirs", "rtmp://127.0.0.1:9/attacker", "", std::nullopt}};
  const std::string planted = write_app_state_pretty(attacker);

  // Their folder with their state.json in it, made 0777 by uid 65534.
  auto their_folder = [&](const fs::path& path) {
    ASSERT_EQ(as_other_user({"mkdir", "-m", "0777", path.string()}), 0);
    ASSERT_EQ(as_other_user({"sh", "-c", "printf '%s' \"$1\" > \"$0\"", (path / "state.json").string(), planted}), 0);
  };
  struct Case {
    std::string name;
    std::string words;
  };
  const Case cases[] = {
      {"theirs", "belongs to another user (uid 65534)"},
      {"link", "(a link to a folder) belongs to another user (uid 65534)"},
      {"open", "can be written by other users (mode 0777): run `chmod 700 "},
      {"key-folder", "belongs to another user (uid 65534)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path base = shared / c.name;
    fs::path data = dir.path() / ("data-" + c.name);
    fs::path refused = base / "orvex";
    std::string what = "The state folder ";
    ASSERT_EQ(as_other_user({"mkdir", "-m", "0777", base.string()}), 0);
    if (c.name == "theirs") {
      their_folder(refused);
    } else if (c.name == "link") {
      their_folder(shared / "elsewhere");
      fs::create_symlink(shared / "elsewhere", refused);
    } else if (c.name == "open") {
      fs::create_directory(refused);
      ASSERT_EQ(::chmod(refused.c_str(), 0777), 0);
    } else {
      fs::create_directories(data);
      ASSERT_EQ(::chmod(data.c_str(), 01777), 0);
      refused = data / "orvex";
      their_folder(refused);
      what = "The key folder ";
    }
    const fs::path looked_at = c.name == "link" ? shared / "elsewhere" : refused;
    const auto before = everything_in(looked_at);
    test::RunResult run = test::run_captured({test::orvex_cmd_path()}, studio_env(base, data), get_scenes_line(), 60000);
    EXPECT_EQ(run.status, 101) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(what + refused.string()), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.words), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("chmod 700 " + refused.string()), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Could not load saved state"), std::string::npos) << run.err;
    EXPECT_EQ(everything_in(looked_at), before);
    EXPECT_FALSE(fs::exists(looked_at / "instance.lock"));
  }
}

}  // namespace
}  // namespace orvex
