// Time from starting the window program to its page having loaded, and to the
// studio page's status "Ready", under a private Xvfb: the window probe (the
// studio's window with the embedded page) prints "loaded" when the document has
// finished loading; with --studio the real command side answers the page's
// start-up, and the probe reads the status line from the page. The probe is
// built with the tests (build/tests/test_helper_window_probe).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

extern char** environ;

namespace {

std::string probe_path() {
  auto self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path().parent_path() / "tests" / "test_helper_window_probe").string();
}

// One Xvfb for the whole run; DISPLAY points at it.
struct PrivateX {
  pid_t pid = -1;
  PrivateX() {
    int fds[2];
    if (pipe(fds) != 0) return;
    std::string fd = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp", nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnp(&pid, "Xvfb", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(fds[0]);
    setenv("DISPLAY", (":" + number).c_str(), 1);
  }
  ~PrivateX() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Starts the probe and returns the seconds until it reports "loaded", or with
// `until_ready` until the page's status line reads "Ready" (negative on failure).
double start_to(bool until_ready) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string program = probe_path();
  std::string studio = "--studio";
  char* argv[] = {program.data(), until_ready ? studio.data() : nullptr, nullptr};
  auto started = std::chrono::steady_clock::now();
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  double seconds = -1;
  if (rc == 0) {
    std::string seen;
    char buf[512];
    pollfd p{out[0], POLLIN, 0};
    while (seen.find("loaded\n") == std::string::npos && poll(&p, 1, 60000) > 0) {
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    const std::string ready = "result \"Ready\"\n";
    while (until_ready && seen.find("loaded\n") != std::string::npos && seen.find(ready) == std::string::npos) {
      const char ask[] = "call return document.getElementById('statusText').textContent\n";
      (void)!write(in[1], ask, sizeof ask - 1);
      std::size_t before = seen.size();
      while (seen.find('\n', before) == std::string::npos && poll(&p, 1, 10000) > 0) {
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, static_cast<std::size_t>(n));
      }
      if (seen.size() == before) break;
      if (seen.find(ready) == std::string::npos) usleep(20000);
    }
    if (seen.find(until_ready ? ready : std::string("loaded\n")) != std::string::npos) {
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
    (void)!write(in[1], "close\n", 6);
  }
  close(in[1]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  close(out[0]);
  return seconds;
}

void run_window(benchmark::State& state, bool until_ready) {
  static PrivateX x;
  // The web view's profile goes to a private folder, not the user's; removed at the end.
  struct Profile {
    std::string dir;
    Profile() {
      char templ[] = "/tmp/orvex-bench-XXXXXX";
      if (mkdtemp(templ) != nullptr) dir = templ;
      setenv("XDG_DATA_HOME", dir.c_str(), 1);
      setenv("XDG_CACHE_HOME", dir.c_str(), 1);
      setenv("APPDATA", dir.c_str(), 1);
    }
    ~Profile() {
      std::error_code ignored;
      if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
    }
  };
  static Profile profile;
  for (auto _ : state) {
    double seconds = start_to(until_ready);
    if (seconds < 0) {
      state.SkipWithError(until_ready ? "the page did not reach \"Ready\"" : "the window did not load its page");
      return;
    }
    state.SetIterationTime(seconds);
  }
}
void BM_WindowStartToPageLoaded(benchmark::State& state) { run_window(state, false); }
void BM_WindowStartToStudioReady(benchmark::State& state) { run_window(state, true); }
BENCHMARK(BM_WindowStartToStudioReady)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WindowStartToPageLoaded)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
