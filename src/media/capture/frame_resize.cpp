/*
 * Scales four-channel pictures in two passes, using weights worked out once in the constructor.
 * For each target row, resize blends the needed source rows into the float row row_, still at
 * source width, then blends along that row to the target width and rounds to bytes. Packed
 * three-byte pictures pass through window_ on the way in and out_row_ on the way out, so the
 * filter loops see only four-byte pixels. These buffers belong to the object and are overwritten
 * by resize, so one resizer must not run on two threads at once.
 */
#include "media/capture/frame_resize.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/pixel_convert.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orvex {

namespace {

// At 0 the quotient would be 0 / 0, so the limit value 1 is given directly.
float sinc(float x) {
  if (x == 0.0f) return 1.0f;
  const float a = x * 3.14159265358979f;
  return std::sin(a) / a;
}

// x is the distance from the filter's centre in units of the widened filter, so the radius is 1 or
// 3 here whatever the scale. The Lanczos branch can return negative weights.
float filter_weight(ResizeFilter filter, float x) {
  if (filter == ResizeFilter::triangle) return std::max(0.0f, 1.0f - std::fabs(x));
  return std::fabs(x) < 3.0f ? sinc(x) * sinc(x / 3.0f) : 0.0f;
}

}  // namespace

// Works out which source pixels each target pixel blends, and how much of each. Shrinking 4 to 2
// with the triangle gives scale 2 and support 2: target 0 has its centre at 1 and covers sources 0
// to 2 with raw weights 0.75, 0.75 and 0.25, which are then divided by their sum 1.75. src_len
// must be at least 1, because src_len - 1 is unsigned.
TriangleResizer::Axis TriangleResizer::make_axis(std::uint32_t src_len, std::uint32_t dst_len, ResizeFilter filter) {
  Axis axis;
  const float scale = static_cast<float>(src_len) / static_cast<float>(dst_len);
  // When enlarging, the filter keeps its own width; narrower, it could fall between two source
  // pixels and find none.
  const float filter_scale = std::max(scale, 1.0f);
  const float support = (filter == ResizeFilter::triangle ? 1.0f : 3.0f) * filter_scale;
  std::vector<std::pair<std::uint32_t, std::vector<float>>> per_target(dst_len);
  for (std::uint32_t i = 0; i < dst_len; ++i) {
    const float centre = (static_cast<float>(i) + 0.5f) * scale;
    auto lo = static_cast<std::int64_t>(std::floor(centre - support));
    auto hi = static_cast<std::int64_t>(std::ceil(centre + support));
    lo = std::clamp<std::int64_t>(lo, 0, src_len - 1);
    // hi stays above lo, so each target has at least one source pixel and the weight list is never
    // empty.
    hi = std::clamp<std::int64_t>(hi, lo + 1, src_len);
    std::vector<float> w;
    float sum = 0;
    for (std::int64_t j = lo; j < hi; ++j) {
      // Pixel j has its centre at j + 0.5, so the half is taken off the target's centre to compare
      // it with plain indices.
      float x = (static_cast<float>(j) - (centre - 0.5f)) / filter_scale;
      float v = filter_weight(filter, x);
      w.push_back(v);
      sum += v;
    }
    // Dividing by the sum keeps flat areas at their brightness, also at the edges, where part of
    // the filter is cut off.
    if (sum > 0) {
      for (float& v : w) v /= sum;
    } else {
      std::fill(w.begin(), w.end(), 1.0f / static_cast<float>(w.size()));
    }
    // Leading and trailing zero weights cost time in the inner loops.
    std::size_t a = 0, b = w.size();
    while (b - a > 1 && w[a] == 0) ++a;
    while (b - a > 1 && w[b - 1] == 0) --b;
    // The first index moves along with the leading zeros dropped, so each weight stays with its
    // source pixel.
    per_target[i] = {static_cast<std::uint32_t>(lo + a), std::vector<float>(w.begin() + a, w.begin() + b)};
    axis.taps = std::max<std::uint32_t>(axis.taps, static_cast<std::uint32_t>(b - a));
  }
  axis.first.resize(dst_len);
  axis.weights.assign(std::size_t{dst_len} * axis.taps, 0.0f);
  for (std::uint32_t i = 0; i < dst_len; ++i) {
    auto& [first, w] = per_target[i];
    // Keep every padded tap inside the source, so the loops need no bounds test.
    std::uint32_t start = std::min(first, src_len - std::min(src_len, axis.taps));
    axis.first[i] = start;
    // A start that was moved back is made up for by leading zeros. Enlarging 2 to 4 with the
    // triangle gives 2 taps; target 3 needs only source 1 with weight 1, so it starts at 0 with
    // weights 0 and 1.
    for (std::size_t k = 0; k < w.size(); ++k) axis.weights[std::size_t{i} * axis.taps + (first - start) + k] = w[k];
  }
  return axis;
}

TriangleResizer::TriangleResizer(std::uint32_t src_width, std::uint32_t src_height, std::uint32_t dst_width,
                                 std::uint32_t dst_height, ResizeFilter filter)
    : src_w_(src_width),
      src_h_(src_height),
      dst_w_(dst_width),
      dst_h_(dst_height),
      vertical_(make_axis(src_height, dst_height, filter)),
      horizontal_(make_axis(src_width, dst_width, filter)),
      row_(std::size_t{src_width} * 4) {}

namespace {

// The two passes of one target row. The four channels of a pixel are filtered
// alike, so a pixel is one 4-float vector; each sum runs in tap order from 0,
// as the plain definition does, so every build gives the same bytes.
#if defined(__SSE2__)

template <std::uint32_t kTaps>
void vertical_row(const std::uint8_t* in, std::size_t stride, const float* w, std::uint32_t taps, std::uint32_t width,
                  float* row) {
  // A kTaps of 0 means the count is known only at run time; otherwise it is a constant, which lets
  // the compiler unroll the tap loop. The caller must then pass the same number in taps.
  const std::uint32_t n = kTaps ? kTaps : taps;
  const __m128i zero = _mm_setzero_si128();
  std::uint32_t x = 0;
  // Four pixels per step: one 16-byte load widens to four vectors.
  for (; x + 4 <= width; x += 4) {
    const std::uint8_t* px = in + std::size_t{x} * 4;
    __m128 a0 = _mm_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (std::uint32_t k = 0; k < n; ++k) {
      const __m128 wk = _mm_set1_ps(w[k]);
      // The load needs no alignment, and since x + 4 <= width its 16 bytes end within the row.
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px + k * stride));
      const __m128i lo = _mm_unpacklo_epi8(b, zero), hi = _mm_unpackhi_epi8(b, zero);
      a0 = _mm_add_ps(a0, _mm_mul_ps(wk, _mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero))));
      a1 = _mm_add_ps(a1, _mm_mul_ps(wk, _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero))));
      a2 = _mm_add_ps(a2, _mm_mul_ps(wk, _mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero))));
      a3 = _mm_add_ps(a3, _mm_mul_ps(wk, _mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero))));
    }
    float* out = row + std::size_t{x} * 4;
    _mm_storeu_ps(out, a0);
    _mm_storeu_ps(out + 4, a1);
    _mm_storeu_ps(out + 8, a2);
    _mm_storeu_ps(out + 12, a3);
  }
  for (; x < width; ++x) {
    const std::uint8_t* px = in + std::size_t{x} * 4;
    __m128 acc = _mm_setzero_ps();
    for (std::uint32_t k = 0; k < n; ++k) {
      std::int32_t word;
      // Copies just one pixel, because a 16-byte load here could run past the end of the last row.
      std::memcpy(&word, px + k * stride, 4);
      const __m128i b = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(word), zero), zero);
      acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(w[k]), _mm_cvtepi32_ps(b)));
    }
    _mm_storeu_ps(row + std::size_t{x} * 4, acc);
  }
}

// Negative Lanczos weights can push a sum outside the byte range near sharp edges. A sum of -3
// becomes 0, 127.6 becomes 128 and 260 becomes 255.
inline __m128i rounded(__m128 v) {
  // Limited to 0..255 first, so truncating v + 0.5 rounds to nearest.
  v = _mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), _mm_set1_ps(255.0f));
  return _mm_cvttps_epi32(_mm_add_ps(v, _mm_set1_ps(0.5f)));
}

template <std::uint32_t kTaps>
inline __m128 horizontal_pixel(const float* row, const std::uint32_t* first, const float* weights, std::uint32_t n,
                               std::uint32_t x) {
  // Weights lie n to a target pixel, so n must be the axis's tap count even when kTaps fixes the
  // loop length. Padded taps are read as well, which is why make_axis keeps them inside the
  // source.
  const float* w = weights + std::size_t{x} * n;
  const float* px = row + std::size_t{first[x]} * 4;
  __m128 acc = _mm_setzero_ps();
  for (std::uint32_t k = 0; k < (kTaps ? kTaps : n); ++k)
    acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(w[k]), _mm_loadu_ps(px + k * 4)));
  return acc;
}

template <std::uint32_t kTaps>
void horizontal_row(const float* row, const std::uint32_t* first, const float* weights, std::uint32_t taps,
                    std::uint32_t width, std::uint8_t* out) {
  const std::uint32_t n = kTaps ? kTaps : taps;
  std::uint32_t x = 0;
  for (; x + 4 <= width; x += 4) {
    const __m128i p0 = rounded(horizontal_pixel<kTaps>(row, first, weights, n, x));
    const __m128i p1 = rounded(horizontal_pixel<kTaps>(row, first, weights, n, x + 1));
    const __m128i p2 = rounded(horizontal_pixel<kTaps>(row, first, weights, n, x + 2));
    const __m128i p3 = rounded(horizontal_pixel<kTaps>(row, first, weights, n, x + 3));
    // Narrows 32 to 16 to 8 bits in pixel order; the values are already within 0..255, so the
    // saturation of the packs changes nothing.
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(p0, p1), _mm_packs_epi32(p2, p3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + std::size_t{x} * 4), bytes);
  }
  for (; x < width; ++x) {
    const __m128i p = rounded(horizontal_pixel<kTaps>(row, first, weights, n, x));
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(p, p), _mm_packs_epi32(p, p));
    const std::int32_t word = _mm_cvtsi128_si32(bytes);
    std::memcpy(out + std::size_t{x} * 4, &word, 4);
  }
}

#else

// The plain version treats the row as width x 4 separate bytes, since the vertical weights are the
// same for all channels.
template <std::uint32_t kTaps>
void vertical_row(const std::uint8_t* in, std::size_t stride, const float* w, std::uint32_t taps, std::uint32_t width,
                  float* row) {
  const std::uint32_t n = kTaps ? kTaps : taps;
  for (std::size_t i = 0; i < std::size_t{width} * 4; ++i) {
    float acc = 0;
    for (std::uint32_t k = 0; k < n; ++k) acc += w[k] * static_cast<float>(in[i + k * stride]);
    row[i] = acc;
  }
}

template <std::uint32_t kTaps>
void horizontal_row(const float* row, const std::uint32_t* first, const float* weights, std::uint32_t taps,
                    std::uint32_t width, std::uint8_t* out) {
  const std::uint32_t n = kTaps ? kTaps : taps;
  for (std::uint32_t x = 0; x < width; ++x) {
    const float* w = weights + std::size_t{x} * n;
    const float* px = row + std::size_t{first[x]} * 4;
    for (int c = 0; c < 4; ++c) {
      float acc = 0;
      for (std::uint32_t k = 0; k < n; ++k) acc += w[k] * px[k * 4 + c];
      // Limits before adding the half, as the vector version does, so the cast gets at most 255.5
      // and yields 255.
      out[std::size_t{x} * 4 + c] = static_cast<std::uint8_t>(std::clamp(acc, 0.0f, 255.0f) + 0.5f);
    }
  }
}

#endif

}  // namespace

void TriangleResizer::resize(const std::uint8_t* src, std::uint8_t* dst) { resize(src, false, dst, false, false); }

void TriangleResizer::resize(const std::uint8_t* src, bool from_packed, std::uint8_t* dst, bool to_packed, bool swap) {
  const std::size_t wide_stride = std::size_t{src_w_} * 4;
  const std::size_t src_stride = from_packed ? std::size_t{src_w_} * 3 : wide_stride;
  const std::uint32_t vtaps = vertical_.taps;
  const std::uint32_t htaps = horizontal_.taps;
  // Picks the loops once per picture; tap counts other than 2, 3 and 4 take the general version.
  auto vertical = vtaps == 2 ? &vertical_row<2> : vtaps == 3 ? &vertical_row<3> : vtaps == 4 ? &vertical_row<4> : &vertical_row<0>;
  auto horizontal = htaps == 2   ? &horizontal_row<2>
                    : htaps == 3 ? &horizontal_row<3>
                    : htaps == 4 ? &horizontal_row<4>
                                 : &horizontal_row<0>;
  if (from_packed) window_.resize(std::size_t{vtaps} * wide_stride);
  if (to_packed) out_row_.resize(std::size_t{dst_w_} * 4);
  float* row = row_.data();
  // Row by row: the vertical pass fills one float row that stays in cache,
  // and the horizontal pass reads it straight back.
  std::int64_t widened_from = -1;
  for (std::uint32_t y = 0; y < dst_h_; ++y) {
    const std::uint32_t first = vertical_.first[y];
    const std::uint8_t* in = src + std::size_t{first} * src_stride;
    if (from_packed) {
      // The window holds rows first .. first + taps - 1 (all within the source).
      if (widened_from != first)
        for (std::uint32_t k = 0; k < vtaps; ++k)
          widen_bgr(src + std::size_t{first + k} * src_stride, window_.data() + k * wide_stride, src_w_, swap);
      // Target rows that start at the same source row reuse the window; enlarging 2 rows to 4
      // widens it only once. The mark begins at -1 in each call, so rows of an earlier picture are
      // not taken for this one's.
      widened_from = first;
      in = window_.data();
    }
    vertical(in, wide_stride, vertical_.weights.data() + std::size_t{y} * vtaps, vtaps, src_w_, row);
    std::uint8_t* out = to_packed ? out_row_.data() : dst + std::size_t{y} * dst_w_ * 4;
    horizontal(row, horizontal_.first.data(), horizontal_.weights.data(), htaps, dst_w_, out);
    // A packed source had its bytes swapped while it was widened; swapping again here would undo
    // that.
    if (to_packed) pack_to_bgr(out, dst + std::size_t{y} * dst_w_ * 3, dst_w_, swap && !from_packed);
  }
}

}  // namespace orvex
