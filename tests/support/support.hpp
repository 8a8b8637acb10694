// Small helpers shared by the tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::test {

// A fresh empty folder under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);  // nullptr unsets
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// Starts a program (no shell) with its output sent to `log_path` (or /dev/null); returns its pid, or -1.
int spawn(const std::vector<std::string>& argv, const std::string& log_path = "");
// Sends SIGTERM, waits up to `grace_ms`, then SIGKILL; reaps the child.
void terminate(int pid, int grace_ms = 2000);

// Runs a command to its end and returns its exit status (-1 when it could not run).
int run(const std::vector<std::string>& argv, std::string* output = nullptr);

// True when `program` is found on the search path.
bool have_program(const std::string& program);

// The live compositions a studio process runs: its ffmpeg children that send
// their programme to the stream's carrier as NUT (the key is on no command line).
std::vector<int> live_ffmpeg_pids(int studio_pid);

// The processes whose command line holds `text` (a folder of the test's, say).
std::vector<int> processes_naming(std::string_view text);

std::string read_file(const std::filesystem::path& path);
// The command line of child `pid`, NUL-separated as /proc gives it, once the
// child runs its own program. A spawn lets the parent go on as soon as the
// child's new address space is in place, before its arguments are: until then
// /proc shows an empty command line (longer on a busy machine). Empty when the
// child does not get there within 10 s or has gone.
std::string program_command_line(int pid);
// Writes `bytes` as the whole file, creating its folders first.
void write_file(const std::filesystem::path& path, const std::string& bytes);
// The permission bits of a file (07777), or 0 when it cannot be read.
unsigned file_mode(const std::filesystem::path& path);
// The threads of this process whose OS name starts with `prefix`.
int threads_named(std::string_view prefix);
// The CPU seconds (user and system) process `pid` has used so far, from
// /proc/<pid>/stat; 0 when it is gone.
double cpu_seconds_of(int pid);

}  // namespace orvex::test
