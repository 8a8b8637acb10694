// The byte-order and packing changes desktop frames go through: B, G, R, A
// (or B, G, R, X) pictures into R, G, B, A, and to and from packed B, G, R.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvex {

// Converts `pixels` pixels; `dst` may be `src` (in place). With `opaque` the
// fourth byte becomes 255 (the picture has no alpha), else it is kept.
void bgra_to_rgba(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels, bool opaque);

// Packs `pixels` four-byte pixels into three bytes each, B, G, R, dropping
// the fourth byte: B, G, R, X as it is, or, with `swap`, R, G, B, A.
void pack_to_bgr(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels, bool swap);

// Widens `pixels` packed B, G, R pixels to four bytes with the fourth 255:
// B, G, R, 255 as they are, or, with `swap`, R, G, B, 255.
void widen_bgr(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels, bool swap);

}  // namespace orvex
