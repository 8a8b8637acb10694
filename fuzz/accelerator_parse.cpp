// Feeds arbitrary text to the accelerator parser (stored hotkey bindings are
// outside input): it may not crash, a failure carries a message, and a text it
// accepts has no empty token and reads back the same way every time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/x11/accelerator.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = orvex::platform::x11::parse_accelerator(text);
  if (!first.ok()) {
    if (first.message().empty()) std::abort();
    return 0;
  }
  if (first->keysym == 0) std::abort();
  if (text.find("++") != std::string_view::npos || text.empty() || text.back() == '+') std::abort();
  auto again = orvex::platform::x11::parse_accelerator(text);
  if (!again.ok() || !(*again == *first)) std::abort();
  (void)orvex::platform::x11::describe(*first);
  return 0;
}
