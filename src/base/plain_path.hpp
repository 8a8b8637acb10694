// Whether a path can be written into a command line or an ffmpeg filter graph
// as it stands: letters, digits, '/', '.', '_' and '-' only, and not empty.
#pragma once

#include <string_view>

namespace orvex {

bool is_plain_path(std::string_view path);

}  // namespace orvex
