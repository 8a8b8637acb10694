// A command's round trip: get_settings through the dispatcher in this process
// (task pool, argument reading, compact writing, reply), and the same call
// through tools/orvex-cmd over its pipes (one request line, one answer line).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "app/studio_core.hpp"
#include "base/log.hpp"

// Times one request at a time, the next sent only after the answer to the last, so the figures are
// latency and not throughput. The in-process benchmark blocks on a Waiter that the dispatcher's
// callback releases; the other starts the tool as a child and exchanges lines over two pipes. Both
// point APPDATA at a temporary directory before anything starts, and remove it once the core or
// the child has ended.
extern char** environ;

namespace {

class Waiter {
 public:
  void done() {
    std::lock_guard lock(mutex_);
    // The flag keeps an answer that arrives before wait() is entered; a bare notify would be lost
    // then.
    ready_ = true;
    cv_.notify_one();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return ready_; });
    // Rearms the waiter for the next iteration, which works because one call is in flight at a
    // time.
    ready_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ready_ = false;
};

std::filesystem::path temp_appdata() {
  char tmpl[] = "/tmp/orvex-bench-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  return dir ? std::filesystem::path(dir) : std::filesystem::temp_directory_path();
}

void BM_DispatcherGetSettings(benchmark::State& state) {
  auto dir = temp_appdata();
  setenv("APPDATA", dir.c_str(), 1);
  auto core = orvex::StudioCore::start(nullptr, {});
  Waiter waiter;
  std::size_t bytes = 0;
  for (auto _ : state) {
    core->dispatcher().dispatch(orvex::CommandCall{"get_settings", orvex::JsonValue::object()},
                                [&](orvex::CommandOutcome o) {
      bytes = o.json.size();
      waiter.done();
    });
    // The callback writes to locals by reference, so the iteration must not go on before it has
    // run.
    waiter.wait();
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  core.reset();
  std::filesystem::remove_all(dir);
}
// The work happens on pool threads while this one sleeps, so wall time is measured, not this
// thread's CPU time.
BENCHMARK(BM_DispatcherGetSettings)->UseRealTime();

void BM_OrvexCmdGetSettings(benchmark::State& state) {
  // Goes up two levels from this binary: /b/bench/x leads to /b/orvex-cmd.
  auto exe = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "orvex-cmd";
  auto dir = temp_appdata();
  setenv("APPDATA", dir.c_str(), 1);
  int in[2], out[2];
  // Close-on-exec keeps the original pipe ends out of the child, which gets just the copies made
  // below. Had it inherited in[1], closing ours would never end its input.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) {
    state.SkipWithError("pipe failed");
    return;
  }
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, devnull, 2);
  std::string path = exe.string();
  std::string serial = "--serial";
  char* argv[] = {path.data(), serial.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  // With our copy of the write end gone, read() returns 0 once the tool exits, instead of blocking
  // forever.
  close(out[1]);
  close(devnull);
  if (rc != 0) {
    state.SkipWithError("could not start orvex-cmd (build it first)");
    return;
  }
  // A write to a tool that has ended then fails with an error, which round_trip reports as false,
  // instead of killing the benchmark.
  signal(SIGPIPE, SIG_IGN);
  const std::string request = "{\"cmd\":\"get_settings\"}\n";
  std::string buffer;
  char chunk[65536];
  // One request, one answer line; false when the tool has gone.
  auto round_trip = [&]() {
    if (write(in[1], request.data(), request.size()) != static_cast<ssize_t>(request.size())) return false;
    std::size_t nl;
    // An answer may come in several reads, so chunks gather until a newline; bytes after it stay
    // in the buffer for the next call.
    while ((nl = buffer.find('\n')) == std::string::npos) {
      ssize_t r = read(out[0], chunk, sizeof chunk);
      if (r <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(r));
    }
    buffer.erase(0, nl + 1);
    return true;
  };
  // The tool's start-up (state load, engine, pool) is not part of a round trip:
  // wait for its first answer before the timed loop begins.
  bool alive = round_trip();
  if (!alive) state.SkipWithError("orvex-cmd ended before its first answer");
  for (auto _ : state) {
    if (!round_trip()) {
      state.SkipWithError("orvex-cmd ended");
      break;
    }
  }
  // Closing the tool's input comes before waitpid, so that it can see the end of its requests
  // while we wait for it to exit.
  close(in[1]);
  close(out[0]);
  waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_OrvexCmdGetSettings)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
