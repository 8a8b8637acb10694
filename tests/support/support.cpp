/*
 * Gives the tests temporary folders and environment values that are undone by destructors, child
 * processes, and file and /proc readers. `spawn` leaves its child running, to be reaped by
 * `terminate`, while `run` waits for its own. The /proc helpers build on `read_file`, which
 * returns an empty string for a file it cannot open, so a process that vanishes during a scan is
 * passed over.
 */
#include "support/support.hpp"

#include "support/eventually.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace orvex::test {

TempDir::TempDir() {
  // `mkdtemp` writes the chosen name over the X's in place, so it needs a buffer of its own that
  // can be changed.
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvex-test-XXXXXX").string();
  char* made = mkdtemp(tmpl.data());
  path_ = made ? made : tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The form with an error code is used because a destructor must not throw when something cannot
  // be removed.
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) {
    had_ = true;
    // The value is copied before the change below, which may make the pointer from `getenv`
    // invalid.
    old_ = old;
  }
  if (value)
    setenv(name_.c_str(), value, 1);
  else
    unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  // `had_` tells a variable that was set but empty from one that was not set, so each is restored
  // as it was.
  if (had_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

// `argv` needs at least the program's name. The log is opened for appending, so a second start
// with the same path adds to it. The caller has to reap the child.
int spawn(const std::vector<std::string>& argv, const std::string& log_path) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const char* out = log_path.empty() ? "/dev/null" : log_path.c_str();
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out, O_WRONLY | O_CREAT | O_APPEND, 0644);
  // This must follow the opening of descriptor 1, which it copies so that errors land in the same
  // log.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

void terminate(int pid, int grace_ms) {
  // For `kill`, 0 would mean our own process group and -1 every process we may signal, so a pid
  // from a failed spawn must stop here.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
  while (std::chrono::steady_clock::now() < until) {
    int status;
    // This also reaps the child. The pid has to be our own child, since `waitpid` cannot see
    // others.
    if (waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  int status;
  waitpid(pid, &status, 0);
}

int run(const std::vector<std::string>& argv, std::string* output) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // With our write end open, the loop below would never see the end of the output.
  close(fds[1]);
  std::string text;
  if (rc == 0) {
    // The output is read to its end before waiting; a child that filled the pipe would otherwise
    // block while we waited for it. A background process that keeps the output open holds this
    // loop as well.
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  if (output) *output = std::move(text);
  // A death by signal is told as the shell does it: SIGKILL, number 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool have_program(const std::string& program) {
  return run({"sh", "-c", "command -v " + program + " >/dev/null 2>&1"}) == 0;
}

// Reads to the end instead of asking for the size, which /proc files report as 0.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string program_command_line(int pid) {
  const std::filesystem::path file = "/proc/" + std::to_string(pid) + "/cmdline";
  std::string line;
  eventually([&] { return !(line = read_file(file)).empty(); }, std::chrono::seconds(10));
  return line;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

unsigned file_mode(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100644 becomes
  // 0644.
  return st.st_mode & 07777;
}

int threads_named(std::string_view prefix) {
  int n = 0;
  // Linux keeps at most 15 characters of a thread's name, so a longer prefix finds nothing.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    n += read_file(entry.path() / "comm").starts_with(prefix);
  return n;
}

std::vector<int> live_ffmpeg_pids(int studio_pid) {
  namespace fs = std::filesystem;
  std::vector<int> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = read_file(entry.path() / "cmdline");
    // Kernel threads and zombies have an empty command line.
    if (cmdline.empty()) continue;
    const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
    if (fs::path(argv0).filename() != "ffmpeg") continue;
    // The length is given because the text holds NULs, at which a plain literal would end. They
    // make `nut` match only as a whole argument.
    if (cmdline.find(std::string("\0nut\0", 5)) == std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    // The program's name stands in parentheses and may itself hold spaces or a `)`, so the last
    // one is looked for. In `12 (ffmpeg) S 77`, the scan then skips the state `S` and reads the
    // parent, 77.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int parent = -1;
    std::sscanf(stat.c_str() + close + 2, "%*c %d", &parent);
    if (parent == studio_pid) out.push_back(std::stoi(name));
  }
  return out;
}

std::vector<int> processes_naming(std::string_view text) {
  namespace fs = std::filesystem;
  std::vector<int> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The calling process is not left out, so it is listed too if its own command line holds the
    // text.
    if (read_file(entry.path() / "cmdline").find(text) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

double cpu_seconds_of(int pid) {
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 > text.size()) return 0;
  // The pid and the name are cut off, so the first word left is field 3. With 100 ticks a second,
  // 200 user and 50 system ticks give 2.5 s.
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long ticks = 0;
  // Fields 14 and 15: user and system time in clock ticks.
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stoull(field);
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace orvex::test
