// Unsigned decimal numbers written as plain text, as ids and indexes carry them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvex {

// `text` read as an unsigned 32-bit number: an optional single leading "+",
// then one or more digits 0 to 9 (leading zeros allowed) and nothing else, at
// most 4294967295. Anything else (empty, "-", spaces, a larger value): none.
std::optional<std::uint32_t> parse_plain_u32(std::string_view text);

}  // namespace orvex
