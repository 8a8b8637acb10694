// What the system family answers that tests and other families look at.
#pragma once

#include <vector>

#include "platform/webview/dialogs.hpp"

namespace orvex {

// The image filter of pick_image_file: "Images" with "*.png", "*.jpg",
// "*.jpeg", "*.gif", "*.bmp", "*.webp", "*.tiff", "*.avif".
std::vector<platform::webview::FileFilter> image_file_filters();

}  // namespace orvex
