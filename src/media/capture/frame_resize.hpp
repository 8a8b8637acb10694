// Resizes RGBA pictures with a triangle (tent) filter, or with Lanczos3 for
// the pages of browser sources: first vertically, then
// horizontally, each channel on its own, in 32-bit floating point. The weights
// depend only on the two sizes, so they are worked out once per size pair.
#pragma once

#include <cstdint>
#include <vector>

namespace orvex {

// Triangle: radius 1; Lanczos3: sinc(x) sinc(x / 3) within radius 3. Both
// are widened by the scale factor when shrinking.
enum class ResizeFilter { triangle, lanczos3 };

class TriangleResizer {
 public:
  TriangleResizer(std::uint32_t src_width, std::uint32_t src_height, std::uint32_t dst_width,
                  std::uint32_t dst_height, ResizeFilter filter = ResizeFilter::triangle);

  std::uint32_t src_width() const { return src_w_; }
  std::uint32_t src_height() const { return src_h_; }
  std::uint32_t dst_width() const { return dst_w_; }
  std::uint32_t dst_height() const { return dst_h_; }

  // `src` holds src_width x src_height x 4 bytes, `dst` room for
  // dst_width x dst_height x 4.
  void resize(const std::uint8_t* src, std::uint8_t* dst);
  // The same in a feeder's layouts: `src` packed B, G, R (3 bytes a pixel)
  // when `from_packed`, `dst` packed when `to_packed`; with `swap` the first
  // and third byte of each pixel change places on the way (R, G, B, A in and
  // B, G, R out, or the reverse). A packed picture is widened a few rows at a
  // time, as the filter reads them.
  void resize(const std::uint8_t* src, bool from_packed, std::uint8_t* dst, bool to_packed, bool swap);

  // The taps of one direction: for each target position the first source
  // index and `taps` weights (zero-padded), summing to 1.
  struct Axis {
    std::uint32_t taps = 0;
    std::vector<std::uint32_t> first;
    std::vector<float> weights;
  };
  static Axis make_axis(std::uint32_t src_len, std::uint32_t dst_len, ResizeFilter filter = ResizeFilter::triangle);

 private:
  std::uint32_t src_w_, src_h_, dst_w_, dst_h_;
  Axis vertical_, horizontal_;
  std::vector<float> row_;  // one row of the vertical pass: src_width x 4
  std::vector<std::uint8_t> window_;   // the rows of a packed source the vertical pass reads, widened
  std::vector<std::uint8_t> out_row_;  // one target row before it is packed
};

}  // namespace orvex
