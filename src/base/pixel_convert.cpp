#include "base/pixel_convert.hpp"

#include <cstring>

namespace orvex {

namespace {
// Eight pixels a step in plain vector registers (SSE2 on x86-64, NEON on
// arm64): the conversion runs at about the speed of a copy.
using Lanes = std::uint32_t __attribute__((vector_size(32)));
constexpr std::size_t kLanePixels = sizeof(Lanes) / 4;

inline std::uint32_t swap_one(std::uint32_t p, std::uint32_t alpha) {
  return (p & 0xff00ff00u) | ((p >> 16) & 0xffu) | ((p & 0xffu) << 16) | alpha;
}
}  // namespace

void bgra_to_rgba(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels, bool opaque) {
  const std::uint32_t alpha = opaque ? 0xff000000u : 0u;
  std::size_t i = 0;
  for (; i + kLanePixels <= pixels; i += kLanePixels) {
    Lanes p;
    // The source is usually a picture the X server has just written from
    // another core: asking for it ahead keeps the conversion off its latency.
    __builtin_prefetch(src + i * 4 + 4096);
    std::memcpy(&p, src + i * 4, sizeof p);
    p = (p & 0xff00ff00u) | ((p >> 16) & 0xffu) | ((p & 0xffu) << 16) | alpha;
    std::memcpy(dst + i * 4, &p, sizeof p);
  }
  for (; i < pixels; ++i) {
    std::uint32_t p;
    std::memcpy(&p, src + i * 4, 4);
    p = swap_one(p, alpha);
    std::memcpy(dst + i * 4, &p, 4);
  }
}

}  // namespace orvex
