/* Loaded into a server with LD_PRELOAD: every socket it listens on gets a
   receive buffer of 8 MiB, as a busy ingest's kernel grows one, so that the
   kernel goes on acknowledging many seconds of a stream into it after the
   server itself has stopped reading. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <sys/socket.h>

int listen(int fd, int backlog) {
  static int (*real_listen)(int, int);
  if (!real_listen) real_listen = (int (*)(int, int))dlsym(RTLD_NEXT, "listen");
  int size = 8 << 20;
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  return real_listen(fd, backlog);
}
