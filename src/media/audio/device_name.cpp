/*
 * Reads a device request as an index and renders requests for log messages.
 */
#include "media/audio/device_name.hpp"

#include "base/debug_text.hpp"

namespace orvex::audio {

std::optional<std::uint64_t> parse_device_index(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Refuses a lone "+" as well as empty text.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot wrap: after 1844674407370955161 a 5 still
    // fits, a 6 does not.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string debug_form(const std::optional<std::string>& name) {
  if (!name) return "None";
  std::string out = "Some(";
  append_debug_quoted(out, *name, C1Controls::kept);
  out += ")";
  return out;
}

}  // namespace orvex::audio
