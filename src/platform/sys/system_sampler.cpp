/*
 * Samples /proc for the CPU usage of processes and for memory and swap figures. Each CPU refresh
 * reads cumulative tick counts and divides their growth since the preceding refresh by the time
 * elapsed, so the counts and the time point are kept between calls. The constructor takes the
 * baseline, which leaves usage at 0 until refresh_processes_cpu runs again. Both refreshes write
 * the members without a lock, so threads sharing a sampler must take turns.
 */
#include "platform/sys/system_sampler.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace orvex::platform::sys {

namespace {

// utime + stime of /proc/<pid>/stat, in clock ticks. The command name in
// parentheses may hold blanks and ')', so fields are counted after the last ')'.
bool read_cpu_ticks(const char* pid, std::uint64_t& ticks) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
  std::FILE* f = std::fopen(path, "re");
  if (!f) return false;
  char buf[1024];
  // One byte is held back for the terminator that strrchr and the field loop rely on.
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  const char* p = std::strrchr(buf, ')');
  if (!p) return false;
  ++p;
  // Fields from 3 (state) on; utime is field 14 and stime field 15.
  unsigned long long utime = 0, stime = 0;
  int field = 2;
  const char* cursor = p;
  while (*cursor && field < 15) {
    while (*cursor == ' ') ++cursor;
    ++field;
    char* end = nullptr;
    if (field == 14) utime = std::strtoull(cursor, &end, 10);
    if (field == 15) stime = std::strtoull(cursor, &end, 10);
    while (*cursor && *cursor != ' ') ++cursor;
  }
  // Text that ends before field 15 is rejected and leaves ticks untouched.
  if (field < 15) return false;
  ticks = utime + stime;
  return true;
}

}  // namespace

SystemSampler::SystemSampler() {
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  cpu_count_ = cpus > 0 ? static_cast<std::uint64_t>(cpus) : 0;
  refresh_processes_cpu();
  refresh_memory();
}

void SystemSampler::refresh_processes_cpu() {
  auto now = std::chrono::steady_clock::now();
  // A zero time point marks the first refresh, which has no interval to measure.
  double seconds = last_refresh_.time_since_epoch().count() == 0
                       ? 0.0
                       : std::chrono::duration<double>(now - last_refresh_).count();
  static const long ticks_per_second = sysconf(_SC_CLK_TCK);
  std::map<std::uint32_t, std::uint64_t> ticks;
  std::map<std::uint32_t, float> percent;
  if (DIR* dir = opendir("/proc")) {
    while (dirent* entry = readdir(dir)) {
      const char* name = entry->d_name;
      if (name[0] < '0' || name[0] > '9') continue;
      std::uint64_t t = 0;
      if (!read_cpu_ticks(name, t)) continue;  // the process ended meanwhile
      auto pid = static_cast<std::uint32_t>(std::strtoul(name, nullptr, 10));
      ticks[pid] = t;
      float usage = 0.0f;
      auto before = cpu_ticks_.find(pid);
      // A reused pid can show fewer ticks than before; the unsigned subtraction would then wrap to
      // a huge number, so usage stays 0.
      if (before != cpu_ticks_.end() && seconds > 0.0 && ticks_per_second > 0 && t >= before->second) {
        // At 100 ticks per second, 50 more ticks over 2 s are 0.5 s of CPU time, hence 25 percent;
        // two busy threads can bring a process to 200.
        double used = static_cast<double>(t - before->second) / static_cast<double>(ticks_per_second);
        usage = static_cast<float>(used / seconds * 100.0);
      }
      percent[pid] = usage;
    }
    closedir(dir);
  }
  // Replacing both maps drops the processes that have ended.
  cpu_ticks_ = std::move(ticks);
  cpu_percent_ = std::move(percent);
  last_refresh_ = now;
}

void SystemSampler::refresh_memory() {
  std::FILE* f = std::fopen("/proc/meminfo", "re");
  // The figures of the last successful read stay in place.
  if (!f) return;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    char key[64];
    unsigned long long kib = 0;
    if (std::sscanf(line, "%63[^:]: %llu", key, &kib) != 2) continue;
    std::uint64_t bytes = static_cast<std::uint64_t>(kib) * 1024;
    if (std::strcmp(key, "MemTotal") == 0) total_memory_ = bytes;
    else if (std::strcmp(key, "MemAvailable") == 0) available_memory_ = bytes;
    else if (std::strcmp(key, "SwapTotal") == 0) total_swap_ = bytes;
    else if (std::strcmp(key, "SwapFree") == 0) free_swap_ = bytes;
  }
  std::fclose(f);
}

}  // namespace orvex::platform::sys
