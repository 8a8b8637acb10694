#include <cstdio>

#include "app/cli.hpp"

int main(int argc, char** argv) {
  if (auto status = orvex::answer_command_line(argc, argv)) return *status;
  std::fputs("ORVEX: the studio window is not built yet; see README.md for what works so far.\n", stderr);
  return 1;
}
