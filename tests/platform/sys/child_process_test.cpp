#include "platform/sys/child_process.hpp"
#include "platform/sys/process_group.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace orvex::platform::sys {
namespace {

using namespace std::chrono_literals;

std::string read_all(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  return text;
}

TEST(ChildProcess, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  auto out = run_program("printf", {"%s|", "a b", "$HOME", "; echo hacked", "*"});
  ASSERT_TRUE(out) << out.message();
  EXPECT_EQ(out->out, "a b|$HOME|; echo hacked|*|");
  EXPECT_TRUE(out->status.success());
}

TEST(ChildProcess, OutputAndErrorStreamsAreCollectedApart) {
  auto out = run_program("sh", {"-c", "echo to-out; echo to-err >&2; exit 3"});
  ASSERT_TRUE(out) << out.message();
  EXPECT_EQ(out->out, "to-out\n");
  EXPECT_EQ(out->err, "to-err\n");
  EXPECT_EQ(out->status.code, 3);
  EXPECT_EQ(out->status.describe(), "exit code 3");
}

TEST(ChildProcess, MissingProgramIsReportedWithTheSystemText) {
  auto child = ChildProcess::start("orvex-no-such-program", {});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.message(), "No such file or directory (os error 2)");
}

TEST(ChildProcess, StandardInputPipeFeedsTheChild) {
  auto child = ChildProcess::start("cat", {}, {Stdio::pipe, Stdio::pipe, Stdio::null});
  ASSERT_TRUE(child) << child.message();
  UniqueFd in = child->take_stdin();
  UniqueFd out = child->take_stdout();
  ASSERT_EQ(write(in.get(), "hello", 5), 5);
  in.reset();
  EXPECT_EQ(read_all(out.get()), "hello");
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

TEST(ChildProcess, PassedDescriptorsArriveInOrderAndNothingElseDoes) {
  // Pipes created before the child, as a pipeline's feeders are: their read
  // ends sit at low numbers that the child's 3 and 4 could overwrite.
  int a[2], b[2], stray[2];
  ASSERT_EQ(pipe2(a, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(b, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(stray, O_CLOEXEC), 0);
  UniqueFd a_read(a[0]), a_write(a[1]), b_read(b[0]), b_write(b[1]), stray_read(stray[0]), stray_write(stray[1]);
  StdioSetup stdio{Stdio::null, Stdio::pipe, Stdio::null};
  // Given the other way round, so descriptor 3 is b's write end and 4 is a's.
  stdio.passed = {b_write.get(), a_write.get()};
  auto child = ChildProcess::start(
      "sh", {"-c", "echo to-b >&3; echo to-a >&4; ls /proc/self/fd > /dev/null; [ -e /proc/self/fd/5 ] && echo leaked; echo done"},
      stdio);
  ASSERT_TRUE(child) << child.message();
  UniqueFd out = child->take_stdout();
  EXPECT_EQ(read_all(out.get()), "done\n");
  ASSERT_TRUE(child->wait());
  // The studio's copies stay open until the caller closes them.
  a_write.reset();
  b_write.reset();
  EXPECT_EQ(read_all(a_read.get()), "to-a\n");
  EXPECT_EQ(read_all(b_read.get()), "to-b\n");
  StdioSetup both;
  both.pipes_3_and_4 = true;
  both.passed = {stray_write.get()};
  EXPECT_FALSE(ChildProcess::start("true", {}, both));
}

TEST(ChildProcess, WaitWithLimitThenKillGivesTheSignal) {
  auto child = ChildProcess::start("sleep", {"30"}, {Stdio::null, Stdio::null, Stdio::null});
  ASSERT_TRUE(child) << child.message();
  auto early = child->wait_for(100ms);
  ASSERT_TRUE(early) << early.message();
  EXPECT_FALSE(early->has_value());
  ASSERT_TRUE(child->kill());
  auto status = child->wait_for(10s);
  ASSERT_TRUE(status && status->has_value());
  EXPECT_EQ((*status)->signal, SIGKILL);
  EXPECT_FALSE((*status)->code);
  EXPECT_EQ((*status)->describe(), "signal 9");
  // Asking again after the end is harmless and gives the same answer.
  EXPECT_TRUE(child->kill());
  EXPECT_EQ(child->wait()->describe(), "signal 9");
}

TEST(ChildProcess, TerminateEndsAPlainProgram) {
  auto child = ChildProcess::start("sleep", {"30"}, {Stdio::null, Stdio::null, Stdio::null});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->terminate());
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGTERM);
}

TEST(ChildProcess, NoDescriptorOfTheStudioLeaksIntoTheChild) {
  // A descriptor opened without close-on-exec, as a careless library would.
  int stray = open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);
  ignore_broken_pipe_signal();
  auto out = run_program(ORVEX_TEST_BIN_DIR "/test_helper_report_inherited", {});
  close(stray);
  ASSERT_TRUE(out) << out.message();
  EXPECT_EQ(out->out, "fd 0\nfd 1\nfd 2\nsigpipe default\n");
}

TEST(ChildProcess, BrokenPipeIsAnErrorNotTheEndOfTheStudio) {
  ignore_broken_pipe_signal();
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  close(fds[0]);
  errno = 0;
  EXPECT_EQ(write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(fds[1]);
}

}  // namespace
}  // namespace orvex::platform::sys

namespace orvex::platform::sys {
namespace {

// A child in a group of its own is ended together with the helpers it started,
// also those that would outlive it; a plain child's kill leaves its helpers.
TEST(ChildProcess, KillGroupEndsTheChildAndEveryHelperOfItsGroup) {
  auto child = ChildProcess::start("sh", {"-c", "sleep 60 & echo $!; wait"}, {Stdio::inherit, Stdio::pipe, Stdio::null},
                                   ProcessGroup::own);
  ASSERT_TRUE(child) << child.message();
  UniqueFd out = child->take_stdout();
  char text[32] = {};
  ssize_t n = 0;
  for (int i = 0; i < 200 && n <= 0; ++i) n = ::read(out.get(), text, sizeof text - 1);
  ASSERT_GT(n, 0);
  const pid_t helper = static_cast<pid_t>(std::atoi(text));
  ASSERT_GT(helper, 0);
  EXPECT_EQ(::getpgid(helper), child->id());
  // The leader alone ended: the group still runs, and a wait for it gives up.
  ASSERT_EQ(::kill(child->id(), SIGKILL), 0);
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(process_group_running(child->id()));
  EXPECT_FALSE(wait_process_group_gone(child->id(), 50ms));
  ASSERT_TRUE(child->kill_group());
  EXPECT_TRUE(wait_process_group_gone(child->id(), 10s));
  // Once the wait says so, the helper is gone, or a zombie waiting for its new parent.
  std::string state;
  std::ifstream stat("/proc/" + std::to_string(helper) + "/stat");
  std::getline(stat, state);
  EXPECT_TRUE(state.empty() || state.find(") Z ") != std::string::npos) << state;
}

TEST(ChildProcess, TheAllocatorsTunablesJoinTheInheritedEnvironmentAndTheUsersComeLast) {
  struct Case {
    std::vector<const char*> inherited;
    FreedMemory memory;
    std::vector<std::string> expected_rest;
    std::string expected_tunables;  // empty: no GLIBC_TUNABLES at all
  };
  const std::string kept = "glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=268435456:"
                           "glibc.malloc.top_pad=67108864";
  const std::vector<Case> cases = {
      {{"HOME=/h", "GLIBC_TUNABLES=glibc.malloc.arena_max=2", "A=b=c"},
       FreedMemory::returned,
       {"HOME=/h", "GLIBC_TUNABLES=glibc.malloc.arena_max=2", "A=b=c"},
       ""},
      {{"HOME=/h", "A=b=c"}, FreedMemory::kept, {"HOME=/h", "A=b=c"}, kept},
      {{"GLIBC_TUNABLES=glibc.malloc.trim_threshold=1", "HOME=/h"},
       FreedMemory::kept,
       {"HOME=/h"},
       kept + ":glibc.malloc.trim_threshold=1"},
      {{}, FreedMemory::kept, {}, kept},
  };
  for (const Case& c : cases) {
    std::vector<char*> inherited;
    for (const char* entry : c.inherited) inherited.push_back(const_cast<char*>(entry));
    inherited.push_back(nullptr);
    std::vector<std::string> rest;
    std::string tunables;
    for (const std::string& entry : child_environment(inherited.data(), c.memory)) {
      if (entry.starts_with("GLIBC_TUNABLES=") && c.memory == FreedMemory::kept) {
        EXPECT_TRUE(tunables.empty()) << "twice: " << entry;
        tunables = entry.substr(15);
      } else {
        rest.push_back(entry);
      }
    }
    EXPECT_EQ(rest, c.expected_rest);
    EXPECT_EQ(tunables, c.expected_tunables);
  }
}

// A child that frees and takes again twelve 1080p pictures a round, as
// ffmpeg reading raw video does: its memory given back, every round faults
// in each page anew; kept, the rounds after the first reuse what it had.
TEST(ChildProcess, AChildThatKeepsFreedMemoryFaultsNoPictureInAgain) {
  for (FreedMemory memory : {FreedMemory::returned, FreedMemory::kept}) {
    auto child = ChildProcess::start(ORVEX_TEST_BIN_DIR "/test_helper_picture_churn", {},
                                     {Stdio::null, Stdio::pipe, Stdio::null}, ProcessGroup::inherit, memory);
    ASSERT_TRUE(child) << child.message();
    UniqueFd out = child->take_stdout();
    const std::string text = read_all(out.get());
    ASSERT_TRUE(child->wait());
    long faults = -1, picture_pages = -1;
    ASSERT_EQ(std::sscanf(text.c_str(), "faults %ld\npicture_pages %ld", &faults, &picture_pages), 2) << text;
    // Four rounds of twelve pictures are counted.
    if (memory == FreedMemory::kept)
      EXPECT_LT(faults, picture_pages) << "kept";
    else
      EXPECT_GT(faults, 4 * picture_pages) << "returned";
  }
}

}  // namespace
}  // namespace orvex::platform::sys
