/*
 * Tells from /proc whether a process group still has a running member, and polls that answer up to
 * a deadline. Each check is a fresh scan of all numeric entries, so nothing is remembered between
 * calls.
 */
#include "platform/sys/process_group.hpp"

#include <dirent.h>

#include <cstdio>
#include <cstring>
#include <thread>

namespace orvex::platform::sys {

namespace {

// The state and group of /proc/<pid>/stat, read after the command name's
// closing parenthesis (the name itself may hold spaces and parentheses).
bool state_and_group(const char* pid, char& state, pid_t& group) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
  FILE* file = std::fopen(path, "re");
  if (!file) return false;
  char text[1024];
  const std::size_t n = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  text[n] = '\0';
  // The last parenthesis ends the name: in "12 (a) b) S 1 40", searching for the first would leave
  // " b) S 1 40" to be parsed.
  const char* after = std::strrchr(text, ')');
  if (!after) return false;
  int ppid = 0, pgrp = 0;
  if (std::sscanf(after + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) return false;
  group = pgrp;
  return true;
}

}  // namespace

bool process_group_running(pid_t group) {
  DIR* dir = opendir("/proc");
  if (!dir) return false;
  bool running = false;
  while (dirent* entry = readdir(dir)) {
    // Process folders have numeric names; the other entries of /proc are passed over.
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    char state = 0;
    pid_t of = 0;
    // A process that ends between readdir and the read of its stat gives false here and is simply
    // skipped.
    if (state_and_group(entry->d_name, state, of) && of == group && state != 'Z' && state != 'X') {
      running = true;
      break;
    }
  }
  closedir(dir);
  return running;
}

bool wait_process_group_gone(pid_t group, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (process_group_running(group)) {
    // Tested after a scan, so a limit of 0 still looks once.
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace orvex::platform::sys
