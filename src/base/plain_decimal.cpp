#include "base/plain_decimal.hpp"

namespace orvex {

std::optional<std::uint32_t> parse_plain_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 4294967295ULL) return std::nullopt;  // any longer number is larger still
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace orvex
