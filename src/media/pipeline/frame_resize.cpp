/*
 * Scales four-channel, 8-bit pictures with a triangle filter in two passes. The constructor works
 * out the weights of both axes once; each resize() call then blends source rows into the float
 * buffer rows_, and blends along those rows into the target. rows_ is overwritten by each picture,
 * so a resizer serves one call at a time, and only pictures of the sizes it was built for.
 */
#include "media/pipeline/frame_resize.hpp"

#include <algorithm>
#include <cmath>

namespace orvex {

// From 4 source pixels to 2, scale is 2 and target 0 has its centre at 1: pixels 0, 1 and 2 weigh
// 0.75, 0.75 and 0.25, stored as 3/7, 3/7 and 1/7.
TriangleResizer::Axis TriangleResizer::make_axis(std::uint32_t src_len, std::uint32_t dst_len) {
  Axis axis;
  const float scale = static_cast<float>(src_len) / static_cast<float>(dst_len);
  // Shrinking widens the triangle with the scale, so that no source pixel is skipped; enlarging
  // keeps it at one source pixel to either side.
  const float filter_scale = std::max(scale, 1.0f);
  const float support = 1.0f * filter_scale;
  std::vector<std::pair<std::uint32_t, std::vector<float>>> per_target(dst_len);
  for (std::uint32_t i = 0; i < dst_len; ++i) {
    const float centre = (static_cast<float>(i) + 0.5f) * scale;
    auto lo = static_cast<std::int64_t>(std::floor(centre - support));
    auto hi = static_cast<std::int64_t>(std::ceil(centre + support));
    lo = std::clamp<std::int64_t>(lo, 0, src_len - 1);
    hi = std::clamp<std::int64_t>(hi, lo + 1, src_len);
    std::vector<float> w;
    float sum = 0;
    for (std::int64_t j = lo; j < hi; ++j) {
      float x = (static_cast<float>(j) - (centre - 0.5f)) / filter_scale;
      float v = std::max(0.0f, 1.0f - std::fabs(x));
      w.push_back(v);
      sum += v;
    }
    // The triangle is cut off at the picture's edges; without this division the border would come
    // out darker.
    if (sum > 0) {
      for (float& v : w) v /= sum;
    } else {
      std::fill(w.begin(), w.end(), 1.0f / static_cast<float>(w.size()));
    }
    // Leading and trailing zero weights cost time in the inner loops.
    std::size_t a = 0, b = w.size();
    while (b - a > 1 && w[a] == 0) ++a;
    while (b - a > 1 && w[b - 1] == 0) --b;
    per_target[i] = {static_cast<std::uint32_t>(lo + a), std::vector<float>(w.begin() + a, w.begin() + b)};
    axis.taps = std::max<std::uint32_t>(axis.taps, static_cast<std::uint32_t>(b - a));
  }
  axis.first.resize(dst_len);
  axis.weights.assign(std::size_t{dst_len} * axis.taps, 0.0f);
  for (std::uint32_t i = 0; i < dst_len; ++i) {
    auto& [first, w] = per_target[i];
    // Keep every padded tap inside the source, so the loops need no bounds test.
    std::uint32_t start = std::min(first, src_len - std::min(src_len, axis.taps));
    // Moving the start back shifts the weights as far forward. From 2 pixels to 4, the last target
    // needs only pixel 1 but has two taps: it starts at 0 with weights 0 and 1.
    axis.first[i] = start;
    for (std::size_t k = 0; k < w.size(); ++k) axis.weights[std::size_t{i} * axis.taps + (first - start) + k] = w[k];
  }
  return axis;
}

TriangleResizer::TriangleResizer(std::uint32_t src_width, std::uint32_t src_height, std::uint32_t dst_width,
                                 std::uint32_t dst_height)
    : src_w_(src_width),
      src_h_(src_height),
      dst_w_(dst_width),
      dst_h_(dst_height),
      vertical_(make_axis(src_height, dst_height)),
      horizontal_(make_axis(src_width, dst_width)),
      rows_(std::size_t{dst_height} * src_width * 4) {}

void TriangleResizer::resize(const std::uint8_t* src, std::uint8_t* dst) {
  const std::size_t src_stride = std::size_t{src_w_} * 4;
  // Vertical pass: each target row is a weighted sum of whole source rows,
  // a long contiguous loop the compiler can vectorise.
  for (std::uint32_t i = 0; i < dst_h_; ++i) {
    float* out = rows_.data() + std::size_t{i} * src_stride;
    const float* w = vertical_.weights.data() + std::size_t{i} * vertical_.taps;
    const std::uint8_t* in = src + std::size_t{vertical_.first[i]} * src_stride;
    {
      // The first tap assigns where later ones add, which clears the previous picture's values, so
      // it runs even when its weight is zero.
      const float w0 = w[0];
      for (std::size_t x = 0; x < src_stride; ++x) out[x] = w0 * static_cast<float>(in[x]);
    }
    for (std::uint32_t k = 1; k < vertical_.taps; ++k) {
      const float wk = w[k];
      if (wk == 0) continue;
      const std::uint8_t* row = in + k * src_stride;
      for (std::size_t x = 0; x < src_stride; ++x) out[x] += wk * static_cast<float>(row[x]);
    }
  }
  // Horizontal pass on the float rows, four channels at a time.
  const std::uint32_t taps = horizontal_.taps;
  for (std::uint32_t y = 0; y < dst_h_; ++y) {
    const float* row = rows_.data() + std::size_t{y} * src_stride;
    std::uint8_t* out = dst + std::size_t{y} * dst_w_ * 4;
    for (std::uint32_t x = 0; x < dst_w_; ++x) {
      const float* w = horizontal_.weights.data() + std::size_t{x} * taps;
      const float* px = row + std::size_t{horizontal_.first[x]} * 4;
      float acc[4] = {0, 0, 0, 0};
      for (std::uint32_t k = 0; k < taps; ++k)
        for (int c = 0; c < 4; ++c) acc[c] += w[k] * px[k * 4 + c];
      for (int c = 0; c < 4; ++c) {
        // The clamp keeps the sum within a byte, and the added half rounds to nearest: 254.6
        // becomes 255, and 255 stays 255.
        float v = std::clamp(acc[c], 0.0f, 255.0f);
        out[x * 4 + c] = static_cast<std::uint8_t>(v + 0.5f);
      }
    }
  }
}

}  // namespace orvex
