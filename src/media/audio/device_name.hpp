// Texts of requested audio device names: Unicode white-space trimming, the
// index form ("1", "+2") and the debug form used in warnings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::audio {

// `text` without leading and trailing Unicode white space (White_Space property).
std::string_view trim_unicode_space(std::string_view text);

// Digits only with at most one leading "+", fitting in 64 bits; else nothing.
std::optional<std::uint64_t> parse_device_index(std::string_view text);

// None, or Some("<name>") with quotes and backslashes (and control characters) escaped.
std::string debug_form(const std::optional<std::string>& name);

}  // namespace orvex::audio
