/*
 * Starts programs with posix_spawnp, gives the caller its ends of their pipes, and signals and
 * reaps them. ChildProcess::start records the wanted descriptors, signal state and environment
 * first, and the child takes them on before the program runs. The object then holds the pid, and
 * once waitpid has delivered an exit status it is kept in status_, which later waits and
 * single-process signals consult first. run_program builds on this: it starts a child, drains both
 * output pipes in one poll loop, then waits for the end, with or without a deadline.
 */
#include "platform/sys/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "base/os_error.hpp"

extern char** environ;

namespace orvex::platform::sys {
namespace {

Error os_fail(int errnum) { return fail(os_error_text(errnum)); }

// The lowest descriptor a pipe end may have: above every descriptor the
// child is given (0 to 4), so that each dup2 in the child copies.
constexpr int kLowestPipeEnd = 5;

// A pipe with both ends close-on-exec; neither end is one of the
// descriptors the child is given, so the dup2 onto them always copies.
Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return os_fail(errno);
  // Both ends are owned before the loop, so a failed fcntl below leaks neither.
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  for (UniqueFd* end : {&read_end, &write_end}) {
    if (end->get() >= kLowestPipeEnd) continue;
    // F_DUPFD_CLOEXEC picks the lowest free number from 5 up. If the studio runs with descriptor 0
    // closed, pipe2 may return 0 and 3; the ends then move to, say, 5 and 6.
    int moved = fcntl(end->get(), F_DUPFD_CLOEXEC, kLowestPipeEnd);
    if (moved < 0) return os_fail(errno);
    end->reset(moved);
  }
  return std::pair{std::move(read_end), std::move(write_end)};
}

// The waits here ask waitpid only for children that have ended, so one of the two fields is set:
// exit(3) gives raw 768 and code 3, while a SIGKILL gives signal 9 and no code.
ExitStatus status_from_wait(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  return status;
}

// Pairs init with destroy, so that each early return in start releases the list. Copying is
// deleted because a copied struct would be destroyed twice.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

class SpawnAttr {
 public:
  SpawnAttr() { posix_spawnattr_init(&attr_); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// glibc's: no block below 32 MiB (its largest threshold) is mapped apart,
// the top of a heap is given back only above 256 MiB, and 64 MiB stay
// beyond it, so that neither a heap's top nor an emptied heap goes back.
constexpr const char* kKeptMemoryTunables =
    "glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=268435456:glibc.malloc.top_pad=67108864";
// The "=" belongs to the match, so a variable whose name merely begins with GLIBC_TUNABLES is
// passed on like the rest.
constexpr std::string_view kTunablesName = "GLIBC_TUNABLES=";

}  // namespace

std::string ExitStatus::describe() const {
  if (code) return "exit code " + std::to_string(*code);
  if (signal) return "signal " + std::to_string(*signal);
  return "unknown status";
}

// With `kept`, an inherited tunables entry is taken out and one merged entry is appended, so the
// child never sees two. A user's "glibc.malloc.top_pad=0" ends up after the built-in top_pad,
// separated by ":". With `returned` the entries are copied as they are; a null `inherited` counts
// as empty.
std::vector<std::string> child_environment(char* const* inherited, FreedMemory memory) {
  std::vector<std::string> env;
  std::string user_tunables;
  for (char* const* entry = inherited; entry && *entry; ++entry) {
    std::string_view text(*entry);
    if (memory == FreedMemory::kept && text.starts_with(kTunablesName))
      user_tunables = text.substr(kTunablesName.size());
    else
      env.emplace_back(text);
  }
  if (memory == FreedMemory::kept)
    // Of two settings of one tunable the later counts: the user's come last.
    env.push_back(std::string(kTunablesName) + kKeptMemoryTunables + (user_tunables.empty() ? "" : ":") +
                  user_tunables);
  return env;
}

Result<ChildProcess> ChildProcess::start(const std::string& program, const std::vector<std::string>& args,
                                         StdioSetup stdio, ProcessGroup group, FreedMemory memory) {
  // These pointers borrow from `program` and `args`, which outlive the spawn call. The two extra
  // places are for argv[0] and the closing null: args {"-v"} gives {program, "-v", nullptr}.
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  ChildProcess child;
  // The child carries out these actions in the order they are added, so the order of the blocks
  // below matters: standard streams, then descriptors from 3 up, then the closing of the rest.
  FileActions actions;
  // The child-side ends, closed in the studio once the child has them.
  std::vector<UniqueFd> child_ends;
  const std::pair<Stdio, int> streams[] = {{stdio.in, 0}, {stdio.out, 1}, {stdio.err, 2}};
  // Stdio::inherit adds no action, which leaves the child with the studio's stream under the same
  // number.
  for (auto [mode, target] : streams) {
    if (mode == Stdio::null) {
      int rc = posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY,
                                                0);
      if (rc != 0) return os_fail(rc);
    } else if (mode == Stdio::pipe) {
      auto ends = make_pipe();
      if (!ends) return std::move(ends).error();
      auto [read_end, write_end] = std::move(*ends);
      // The direction turns round for standard input: there the child reads and the studio writes.
      // For the other two the child writes and the studio reads.
      UniqueFd& mine = target == 0 ? child.stdin_ : target == 1 ? child.stdout_ : child.stderr_;
      UniqueFd theirs = target == 0 ? std::move(read_end) : std::move(write_end);
      mine = target == 0 ? std::move(write_end) : std::move(read_end);
      int rc = posix_spawn_file_actions_adddup2(actions.get(), theirs.get(), target);
      if (rc != 0) return os_fail(rc);
      // The actions hold only descriptor numbers, so the child's ends must stay open until
      // posix_spawnp has returned. They must be closed after it: a write end left open in the
      // studio would keep its reader from ever seeing the end of the stream.
      child_ends.push_back(std::move(theirs));
    }
  }
  // The lowest descriptor the child does not keep: 3 with the standard streams alone, 5 with the
  // two extra pipes, 3 + n with n passed descriptors.
  int first_closed = 3;
  if (stdio.pipes_3_and_4) {
    auto to_child = make_pipe();
    if (!to_child) return std::move(to_child).error();
    auto from_child = make_pipe();
    if (!from_child) return std::move(from_child).error();
    child.pipe_in_ = std::move(to_child->second);
    child.pipe_out_ = std::move(from_child->first);
    for (auto [theirs, target] : {std::pair{&to_child->first, 3}, std::pair{&from_child->second, 4}}) {
      if (int rc = posix_spawn_file_actions_adddup2(actions.get(), theirs->get(), target); rc != 0) return os_fail(rc);
      child_ends.push_back(std::move(*theirs));
    }
    first_closed = 5;
  }
  if (!stdio.passed.empty()) {
    // Both features place descriptors at 3 and 4, so one would overwrite the other.
    if (stdio.pipes_3_and_4) return fail("descriptors passed beside pipes 3 and 4");
    // One past the last target. Three passed descriptors go to 3, 4 and 5, so their copies start
    // at 6; a single one gives 4, which the max below raises to 5. A target may fall on a pipe end
    // made above, but that end has by then been copied to its standard stream.
    const int first_free = 3 + static_cast<int>(stdio.passed.size());
    for (std::size_t i = 0; i < stdio.passed.size(); ++i) {
      // Copied above every target first, so that no dup2 onto a target
      // overwrites a descriptor still to be passed.
      int above = fcntl(stdio.passed[i], F_DUPFD_CLOEXEC, std::max(first_free, kLowestPipeEnd));
      if (above < 0) return os_fail(errno);
      child_ends.emplace_back(above);
      if (int rc = posix_spawn_file_actions_adddup2(actions.get(), above, 3 + static_cast<int>(i)); rc != 0)
        return os_fail(rc);
    }
    first_closed = first_free;
  }
  // Descriptors opened by libraries without close-on-exec must not reach the child either.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), first_closed); rc != 0) return os_fail(rc);

  SpawnAttr attr;
  sigset_t defaults, empty;
  // An ignored signal stays ignored across exec, and so does a blocked one. Without these two sets
  // a child would inherit, for instance, the ignored SIGPIPE from ignore_broken_pipe_signal.
  sigfillset(&defaults);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(attr.get(), &defaults);
  posix_spawnattr_setsigmask(attr.get(), &empty);
  // The attributes set above take effect only when their flags are given.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (group == ProcessGroup::own) {
    // Group 0 means a new group numbered like the child's own pid, which is why kill_group can
    // address it as -pid_.
    posix_spawnattr_setpgroup(attr.get(), 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(attr.get(), flags);

  // `envp` points into the strings of `env_text`, so it is filled only once that vector is
  // complete, and both live until the spawn has returned.
  std::vector<std::string> env_text;
  std::vector<char*> envp;
  char* const* env = environ;
  if (memory != FreedMemory::returned) {
    env_text = child_environment(environ, memory);
    for (std::string& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);
    env = envp.data();
  }
  pid_t pid = -1;
  // The error comes back as the return value, not in errno. On failure `child` still has pid -1,
  // so its destructor only closes the pipes.
  int rc = posix_spawnp(&pid, program.c_str(), actions.get(), attr.get(), argv.data(), env);
  if (rc != 0) return os_fail(rc);
  child.pid_ = pid;
  child.own_group_ = group == ProcessGroup::own;
  return child;
}

// The pid is taken out of `other`, so that only one object reaps the child: the destructor of the
// moved-from one finds -1 and skips the wait.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : own_group_(other.own_group_),
      pid_(std::exchange(other.pid_, -1)),
      status_(std::move(other.status_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      pipe_in_(std::move(other.pipe_in_)),
      pipe_out_(std::move(other.pipe_out_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // Lets go of the present child first, as the destructor would: it is reaped if it has ended,
    // and otherwise left running.
    close_all();
    own_group_ = other.own_group_;
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::move(other.status_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    pipe_in_ = std::move(other.pipe_in_);
    pipe_out_ = std::move(other.pipe_out_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { close_all(); }

void ChildProcess::close_all() {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  pipe_in_.reset();
  pipe_out_.reset();
  // A look that does not block, so that an ended child does not stay a zombie. With status_ set
  // the child has been reaped already and its pid may belong to another process.
  if (pid_ > 0 && !status_) (void)try_wait();
  pid_ = -1;
  status_.reset();
}

Result<void> ChildProcess::terminate() {
  // A reaped child's pid may have been given to another process, so no signal is sent once the
  // status is known; that counts as success.
  if (status_) return success();
  if (::kill(pid_, SIGTERM) != 0) return os_fail(errno);
  return success();
}

Result<void> ChildProcess::kill() {
  if (status_) return success();
  if (::kill(pid_, SIGKILL) != 0) return os_fail(errno);
  return success();
}

Result<void> ChildProcess::kill_group() {
  if (!own_group_) return kill();
  // Helpers of the group may outlive their leader: the group is ended even
  // after the leader itself has.
  if (pid_ <= 0) return fail("no child process");
  // A negative pid addresses the whole group. ESRCH means that nobody is left in it, which is the
  // state asked for.
  if (::kill(-pid_, SIGKILL) != 0 && errno != ESRCH) return os_fail(errno);
  return success();
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  // waitpid delivers an ending only once, so later calls answer from the kept status.
  if (status_) return std::optional<ExitStatus>(*status_);
  if (pid_ <= 0) return fail("no child process");
  int raw = 0;
  pid_t got;
  do {
    got = waitpid(pid_, &raw, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return os_fail(errno);
  // 0 means that the child exists and is still running: an empty optional, not an error.
  if (got == 0) return std::optional<ExitStatus>();
  status_ = status_from_wait(raw);
  return std::optional<ExitStatus>(*status_);
}

Result<ExitStatus> ChildProcess::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return fail("no child process");
  int raw = 0;
  pid_t got;
  do {
    got = waitpid(pid_, &raw, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return os_fail(errno);
  status_ = status_from_wait(raw);
  return *status_;
}

Result<std::optional<ExitStatus>> ChildProcess::wait_for(std::chrono::milliseconds limit) {
  // An ended child is reported even with a limit of zero, and a failure is passed on before any
  // waiting.
  auto first = try_wait();
  if (!first || first->has_value()) return first;
  auto deadline = std::chrono::steady_clock::now() + limit;
  // A process descriptor becomes readable when the child ends; where the
  // kernel has none, look again in short steps.
  UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than a millisecond left counts as none; one last look then
    // decides.
    if (left.count() <= 0) return try_wait();
    if (pidfd) {
      pollfd p{pidfd.get(), POLLIN, 0};
      int rc = poll(&p, 1, static_cast<int>(left.count()));
      if (rc < 0 && errno != EINTR) return os_fail(errno);
    } else {
      // A limit of 25 ms is slept in steps of 10, 10 and at most 5 ms, with a look after each.
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
    auto now = try_wait();
    if (!now || now->has_value()) return now;
  }
}

namespace {

// Collects both streams until both close, the child ends, or `deadline` (if any) passes.
Result<ProgramOutput> collect_program(const std::string& program, const std::vector<std::string>& args,
                                      std::optional<std::chrono::steady_clock::time_point> deadline,
                                      std::chrono::milliseconds limit) {
  auto started = ChildProcess::start(program, args, {Stdio::null, Stdio::pipe, Stdio::pipe});
  if (!started) return std::move(started).error();
  ChildProcess child = std::move(*started);
  UniqueFd out = child.take_stdout();
  UniqueFd err = child.take_stderr();
  ProgramOutput result;
  char buffer[8192];
  // Both streams are drained together so that neither pipe fills and holds the child up.
  while (out || err) {
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        (void)child.kill();
        (void)child.wait();
        return fail("no answer within " + std::to_string(limit.count()) + " ms");
      }
      timeout = static_cast<int>(left.count());
    }
    // poll passes over an entry with a negative descriptor, so a stream already closed takes no
    // further part.
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    int rc = poll(fds, 2, timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up also sets revents, without POLLIN being needed; read then returns what is left
      // in the pipe, and 0 after that.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      UniqueFd& fd = i == 0 ? out : err;
      std::string& text = i == 0 ? result.out : result.err;
      ssize_t n = read(fd.get(), buffer, sizeof buffer);
      if (n > 0)
        text.append(buffer, static_cast<std::size_t>(n));
      else if (n == 0 || errno != EINTR)
        fd.reset();
    }
  }
  if (deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    // The time may have run out since the loop, so a negative rest becomes 0 and wait_for just
    // looks.
    auto ended = child.wait_for(std::max(left, std::chrono::milliseconds(0)));
    if (!ended) return std::move(ended).error();
    if (!ended->has_value()) {
      // Both streams closed, yet the program runs on.
      (void)child.kill();
      (void)child.wait();
      return fail("no answer within " + std::to_string(limit.count()) + " ms");
    }
    result.status = **ended;
    return result;
  }
  auto status = child.wait();
  if (!status) return std::move(status).error();
  result.status = *status;
  return result;
}

}  // namespace

Result<ProgramOutput> run_program(const std::string& program, const std::vector<std::string>& args) {
  return collect_program(program, args, std::nullopt, std::chrono::milliseconds(0));
}

Result<ProgramOutput> run_program(const std::string& program, const std::vector<std::string>& args,
                                  std::chrono::milliseconds limit) {
  // The deadline is fixed before the start, so the time spent on spawning counts towards the
  // limit.
  return collect_program(program, args, std::chrono::steady_clock::now() + limit, limit);
}

// The disposition holds for the whole process and all its threads; children get the default back
// in start.
void ignore_broken_pipe_signal() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace orvex::platform::sys
