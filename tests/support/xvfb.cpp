/*
 * Runs a private Xvfb and points DISPLAY at it for as long as the object lives, so Xlib clients
 * and child programs started meanwhile find it. The constructor waits for the server to write its
 * display number to a pipe; the destructor ends the server and puts the old DISPLAY back, or
 * unsets it.
 */
#include "support/xvfb.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/support.hpp"

extern char** environ;

namespace orvex::test {

Xvfb::Xvfb(int width, int height, const std::vector<std::string>& extra_args, bool resets_when_idle) {
  if (const char* d = std::getenv("DISPLAY")) {
    had_display_ = true;
    old_display_ = d;
  }
  // -displayfd lets the server pick a free display and tell us its number.
  int fds[2];
  if (pipe(fds) != 0) return;
  std::string fd_text = std::to_string(fds[1]);
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  std::vector<std::string> argv = {"Xvfb", "-displayfd", fd_text, "-screen", "0", screen,
                                   "-nolisten", "tcp", "+extension", "Composite"};
  // Without this flag the server resets when its last client disconnects, dropping what clients
  // had set up.
  if (!resets_when_idle) argv.push_back("-noreset");
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "Xvfb", &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The server must hold the only write end: if it dies early, read then returns 0 and the wait
  // ends at once.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return;
  }
  pid_ = pid;
  std::string number;
  char c;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // A blocking read could outlast the 10 second limit; now an empty pipe gives -1 and the loop
  // sleeps 5 ms.
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  while (std::chrono::steady_clock::now() < until) {
    ssize_t n = read(fds[0], &c, 1);
    if (n == 1) {
      // The newline marks the number as complete: "99" and a newline become display ":99".
      if (c == '\n') break;
      number.push_back(c);
    } else if (n == 0) {
      break;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  close(fds[0]);
  if (number.empty()) {
    terminate(pid_);
    pid_ = -1;
    return;
  }
  display_ = ":" + number;
  setenv("DISPLAY", display_.c_str(), 1);
}

Xvfb::~Xvfb() {
  if (pid_ > 0) terminate(pid_);
  if (had_display_)
    setenv("DISPLAY", old_display_.c_str(), 1);
  else
    unsetenv("DISPLAY");
}

}  // namespace orvex::test
