/*
 * Starts programs with posix_spawn on pipes and carries text to and from them. A run goes through
 * start, which builds the environment and wires descriptors 0, 1 and 2, and later through
 * wait_status, which reaps the child or kills it at a deadline. run_captured does all of this in
 * one call around a poll loop, while PipedChild keeps the pipe ends open between calls. A
 * descriptor or pid of -1 means closed or gone, and the methods test for it before using one.
 */
#include "support/child_pipes.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace orvex::test {

namespace {

// Inherited entries named in `changes` are dropped first and the set ones appended after, so no
// changed name appears twice and a nullopt simply stays out.
std::vector<std::string> make_env(const EnvChanges& changes) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    std::string name = entry.substr(0, eq);
    if (changes.count(name)) continue;
    out.push_back(std::move(entry));
  }
  for (const auto& [name, value] : changes)
    if (value) out.push_back(name + "=" + *value);
  return out;
}

// The pointers borrow the strings' own storage, so `strings` must outlive the result and stay
// unchanged. The closing null is the end mark that argv and envp need.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Starts argv with the given descriptors as 0, 1 and 2; returns the pid or -1.
int start(const std::vector<std::string>& argv, const EnvChanges& env, int in, int out, int err,
          const std::vector<int>& close_in_child) {
  std::vector<std::string> args(argv);
  std::vector<std::string> envs = make_env(env);
  auto argp = pointers(args);
  auto envp = pointers(envs);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The pipes are close-on-exec, and dup2 clears that flag on the copies, so the child keeps 0, 1
  // and 2 but not the pipe ends themselves.
  posix_spawn_file_actions_adddup2(&fa, in, 0);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawn_file_actions_adddup2(&fa, err, 2);
  for (int fd : close_in_child) posix_spawn_file_actions_addclose(&fa, fd);
  pid_t pid = -1;
  // posix_spawn does no PATH search: argv must not be empty and its first entry must be a path to
  // the program.
  int rc = posix_spawn(&pid, argp[0], &fa, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Asks every 5 ms without blocking, so the deadline is checked between tries. A child killed by a
// signal, here or elsewhere, gives -1.
int wait_status(int pid, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  while (true) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // SIGKILL cannot be caught, so this blocking wait ends soon, and it reaps the child so no
      // zombie stays.
      waitpid(pid, &status, 0);
      return -1;
    }
    usleep(5000);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

RunResult run_captured(const std::vector<std::string>& argv, const EnvChanges& env, const std::string& input,
                       int timeout_ms) {
  RunResult result;
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return result;
  int pid = start(argv, env, in[0], out[1], err[1], {});
  // The parent must drop its copies of the child's ends, since an open write end here would keep
  // the reads below from ever seeing the end of output.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return result;
  }
  // A child may exit without reading its input; the write then fails with EPIPE instead of ending
  // the test program. The setting holds for the whole process.
  signal(SIGPIPE, SIG_IGN);
  std::size_t written = 0;
  if (input.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    // Only descriptors still open are polled, so a finished stream does not wake the loop again
    // and again.
    pollfd fds[3];
    int n = 0;
    if (out_open) fds[n++] = {out[0], POLLIN, 0};
    if (err_open) fds[n++] = {err[0], POLLIN, 0};
    if (in[1] >= 0) fds[n++] = {in[1], POLLOUT, 0};
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    // Running out of time or a failed poll ends the reading, and what was gathered so far is still
    // returned.
    if (left <= 0 || poll(fds, n, left) <= 0) break;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in[1]) {
        ssize_t w = write(in[1], input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // Closing after the last byte is what tells the child its input has ended.
        if (w < 0 || written == input.size()) {
          close(in[1]);
          in[1] = -1;
        }
        continue;
      }
      char buf[4096];
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      bool is_out = fds[i].fd == out[0];
      if (r <= 0) {
        (is_out ? out_open : err_open) = false;
      } else {
        (is_out ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
      }
    }
  }
  if (in[1] >= 0) close(in[1]);
  close(out[0]);
  close(err[0]);
  int left = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
  // The wait gets what is left of the same limit: with 60000 ms and 1500 used, 58500. When nothing
  // is left it gets 1 ms, after which a child still running is killed.
  result.status = wait_status(pid, left > 0 ? left : 1);
  return result;
}

PipedChild::PipedChild(const std::vector<std::string>& argv, const EnvChanges& env, const std::string& err_path) {
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) return;
  // Standard error is appended, so several children can share one log file.
  int err = open(err_path.empty() ? "/dev/null" : err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  pid_ = start(argv, env, in[0], out[1], err, {});
  close(in[0]);
  close(out[1]);
  close(err);
  in_ = in[1];
  out_ = out[0];
  // After a failed start both ends are closed and set to -1, so write_line returns false and
  // read_line nullopt.
  if (pid_ < 0) {
    close(in_);
    close(out_);
    in_ = out_ = -1;
  }
}

// Ends a child that finish() has not collected by force; call finish() first when its exit status
// matters.
PipedChild::~PipedChild() {
  if (pid_ > 0) {
    if (in_ >= 0) close(in_);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
}

// A pipe may take only part of the text, so it writes on from `done` until the line break is in
// too.
bool PipedChild::write_line(const std::string& line) {
  if (in_ < 0) return false;
  std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t w = write(in_, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

// One read can bring several lines, so the surplus waits in buffer_: after "a\nb\nc" the calls
// give "a", then "b" without polling, while "c" stays until its line break comes.
std::optional<std::string> PipedChild::read_line(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) return std::nullopt;
    pollfd fd{out_, POLLIN, 0};
    int p = poll(&fd, 1, left);
    if (p < 0 && errno == EINTR) continue;
    if (p <= 0) return std::nullopt;
    char buf[4096];
    ssize_t r = read(out_, buf, sizeof buf);
    // The next pass finds no line break in the buffer and out_ at -1, and so returns nullopt.
    if (r <= 0) {
      close(out_);
      out_ = -1;
      continue;
    }
    buffer_.append(buf, static_cast<std::size_t>(r));
  }
}

void PipedChild::close_input() {
  if (in_ >= 0) {
    close(in_);
    in_ = -1;
  }
}

// Nothing reads the child's output during the wait, so read what it still prints before calling; a
// child stuck on a full pipe is killed at the deadline.
int PipedChild::finish(int timeout_ms) {
  if (pid_ <= 0) return -1;
  if (in_ >= 0) {
    close(in_);
    in_ = -1;
  }
  int status = wait_status(pid_, timeout_ms);
  // Forgetting the reaped pid keeps the destructor from signalling an unrelated process that has
  // since been given the number.
  pid_ = -1;
  return status;
}

}  // namespace orvex::test
