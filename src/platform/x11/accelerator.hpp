// Accelerator texts of the global-shortcut notation ("CmdOrCtrl+Shift+S",
// "F1"): modifier words and exactly one main key joined by "+", read into X11
// modifier bits and a keysym. "CmdOrCtrl" is Control here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace orvex::platform::x11 {

struct Accelerator {
  std::uint16_t modifiers = 0;  // X modifier mask bits (Shift, Control, Mod1 = Alt, Mod4 = Super)
  std::uint32_t keysym = 0;
  bool operator==(const Accelerator&) const = default;
};

// Fails with a text naming the offending token: an empty token, a key that is
// not recognised, or a text that is not modifiers followed by one main key.
Result<Accelerator> parse_accelerator(std::string_view text);

// "Control+Shift+s": a readable name of a parsed accelerator, for messages.
std::string describe(const Accelerator& accelerator);

}  // namespace orvex::platform::x11
