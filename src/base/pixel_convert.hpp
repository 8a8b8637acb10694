// The byte-order change every desktop frame goes through: B, G, R, A (or
// B, G, R, X) pictures into R, G, B, A.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvex {

// Converts `pixels` pixels; `dst` may be `src` (in place). With `opaque` the
// fourth byte becomes 255 (the picture has no alpha), else it is kept.
void bgra_to_rgba(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels, bool opaque);

}  // namespace orvex
