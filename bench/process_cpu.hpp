// CPU time of this process and of a child, for benchmarks that put the
// studio's cost next to ffmpeg's or the X server's.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace orvex::bench {

// User plus system seconds spent by this process so far.
inline double own_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// User plus system seconds spent by the children of this process that have
// ended and been waited for.
inline double ended_children_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// User plus system seconds in a /proc stat file; 0 when it cannot be read.
inline double cpu_seconds_in(const std::string& stat_path) {
  std::ifstream stat(stat_path);
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// User plus system seconds spent by `pid` so far, all its threads (from
// /proc/<pid>/stat); 0 once the process is gone.
inline double cpu_seconds_of(pid_t pid) { return cpu_seconds_in("/proc/" + std::to_string(pid) + "/stat"); }

// User plus system seconds spent so far by the thread `tid` of this process alone.
inline double thread_cpu_seconds(pid_t tid) { return cpu_seconds_in("/proc/self/task/" + std::to_string(tid) + "/stat"); }

}  // namespace orvex::bench
