// UTF-8 decoding and repair for texts that come from outside (environment,
// child output, window titles, device names).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvex::utf8 {

// Decodes the sequence starting at `pos` into `cp` and its length into `len`;
// false for an invalid, overlong, surrogate or truncated sequence.
bool decode_at(std::string_view s, std::size_t pos, char32_t& cp, std::size_t& len);

// Whether the whole text is well-formed UTF-8.
bool is_valid(std::string_view s);
// Unicode white space (the White_Space property).
bool is_space(char32_t c);

// `s` without leading and trailing Unicode white space; bytes that are not
// valid UTF-8 count as text.
std::string_view trim(std::string_view s);

// The text with every ill-formed sequence replaced by U+FFFD (one for each
// maximal ill-formed subpart, as Unicode recommends); valid text is unchanged.
std::string lossy(std::string_view s);

}  // namespace orvex::utf8
