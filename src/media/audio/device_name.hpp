// Texts of requested audio device names: the index form ("1", "+2") and the
// debug form used in warnings. Names are trimmed with utf8::trim.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::audio {

// Digits only with at most one leading "+", fitting in 64 bits; else nothing.
std::optional<std::uint64_t> parse_device_index(std::string_view text);

// None, or Some("<name>") with quotes and backslashes (and control characters) escaped.
std::string debug_form(const std::optional<std::string>& name);

}  // namespace orvex::audio
