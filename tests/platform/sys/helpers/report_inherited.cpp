// Prints what a child inherited: its open descriptors (one per line, "fd N")
// and whether SIGPIPE reaches it with its default action ("sigpipe default").
#include <dirent.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>

int main() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return 2;
  int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd != own) std::printf("fd %d\n", fd);
  }
  closedir(dir);
  struct sigaction current {};
  sigaction(SIGPIPE, nullptr, &current);
  std::printf("sigpipe %s\n", current.sa_handler == SIG_IGN ? "ignored" : "default");
  return 0;
}
