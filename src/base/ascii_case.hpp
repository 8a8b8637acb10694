// ASCII lower case for words of protocols, addresses and names: only 'A' to
// 'Z' change, whatever the locale; every other byte, UTF-8 included, stays.
#pragma once

#include <string>
#include <string_view>

namespace orvex {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text);

// Whether `text` begins with `lower_prefix` (written in lower case) in any ASCII case.
bool starts_with_ascii_lower(std::string_view text, std::string_view lower_prefix);

}  // namespace orvex
