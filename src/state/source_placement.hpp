// Where a new source lands on the canvas: at its own picture's aspect ratio,
// as large as fits, centred, so that nothing is drawn out of proportion.
#pragma once

#include <cstdint>

#include "state/model.hpp"

namespace orvex {

// The placement of a picture of `width` x `height` pixels on a canvas of
// `canvas_width` x `canvas_height`, as fractions of the canvas; the whole
// canvas when either size is unknown (0). Rotation 0, opacity 1.
Transform fitted_placement(std::uint32_t width, std::uint32_t height, std::uint32_t canvas_width,
                           std::uint32_t canvas_height);

}  // namespace orvex
