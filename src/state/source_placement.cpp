#include "state/source_placement.hpp"

#include <algorithm>

namespace orvex {

Transform fitted_placement(std::uint32_t width, std::uint32_t height, std::uint32_t canvas_width,
                           std::uint32_t canvas_height) {
  Transform whole{0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f};
  if (width == 0 || height == 0 || canvas_width == 0 || canvas_height == 0) return whole;
  // The picture's aspect over the canvas's: above 1 it is the wider, and fills the width.
  const double relative = (static_cast<double>(width) / height) / (static_cast<double>(canvas_width) / canvas_height);
  const double w = std::min(1.0, relative);
  const double h = std::min(1.0, 1.0 / relative);
  whole.width = static_cast<float>(w);
  whole.height = static_cast<float>(h);
  whole.x = static_cast<float>((1.0 - w) / 2);
  whole.y = static_cast<float>((1.0 - h) / 2);
  return whole;
}

}  // namespace orvex
