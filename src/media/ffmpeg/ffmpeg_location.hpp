// Where the studio's ffmpeg is and what it can encode.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace orvex {

// The name started from the search path by the live pipeline, the encoder
// detection and the device listing.
inline constexpr std::string_view kBareFfmpeg = "ffmpeg";

// The program for recording, runtime diagnostics and the dry run: the first
// fixed install location holding an executable regular file, else "ffmpeg".
std::string find_ffmpeg();
// The same rule over a chosen list of candidates.
std::string find_ffmpeg_among(std::span<const std::string_view> candidates);

// Whether `ffmpeg -codecs -hide_banner` mentions `codec` anywhere in its
// standard output; false when the program cannot be started.
bool ffmpeg_supports_codec(const std::string& ffmpeg, std::string_view codec);

}  // namespace orvex
