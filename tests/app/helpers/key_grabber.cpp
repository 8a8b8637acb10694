// Another program that holds a global key: grabs the accelerator given as its
// argument on the X server of DISPLAY, prints "grabbed" (or "failed <why>")
// and keeps the grab until its standard input ends.
#include <iostream>
#include <string>

#include "platform/x11/accelerator.hpp"
#include "platform/x11/global_shortcuts.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cout << "failed usage: test_helper_key_grabber <accelerator>" << std::endl;
    return 2;
  }
  auto accelerator = orvex::platform::x11::parse_accelerator(argv[1]);
  if (!accelerator.ok()) {
    std::cout << "failed " << accelerator.message() << std::endl;
    return 1;
  }
  auto shortcuts = orvex::platform::x11::GlobalShortcuts::open();
  if (!shortcuts.ok()) {
    std::cout << "failed " << shortcuts.message() << std::endl;
    return 1;
  }
  auto grabbed = (*shortcuts)->register_shortcut(*accelerator, argv[1], [](orvex::platform::x11::ShortcutState) {});
  if (!grabbed.ok()) {
    std::cout << "failed " << grabbed.message() << std::endl;
    return 1;
  }
  std::cout << "grabbed" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
