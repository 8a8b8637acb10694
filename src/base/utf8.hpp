// UTF-8 repair for text that comes from outside (window titles, device names).
#pragma once

#include <string>
#include <string_view>

namespace orvex {

// The text with every ill-formed sequence replaced by U+FFFD (one for each
// maximal ill-formed subpart, as Unicode recommends); valid text is unchanged.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace orvex
