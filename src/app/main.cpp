#include <cstdio>

int main() {
  std::fputs("ORVEX: the studio window is not built yet; see README.md for what works so far.\n", stderr);
  return 1;
}
