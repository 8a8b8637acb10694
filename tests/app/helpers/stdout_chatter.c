/* Loaded into a program with LD_PRELOAD: when the program ends, it prints to
   standard output the way the screen-capture library does when a capture
   closes, once through stdio and once straight to descriptor 1. */
#include <stdio.h>
#include <unistd.h>

__attribute__((destructor)) static void say_closed(void) {
  fputs("Closed\n", stdout);
  fflush(stdout);
  ssize_t written = write(1, "Closed\n", 7);
  (void)written;
}
