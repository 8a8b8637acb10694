// How ffmpeg opens a sound input device on this system.
#pragma once

#include <string>
#include <vector>

namespace orvex::platform::pulse {

// The ffmpeg input arguments that read the PulseAudio source `device_id`.
std::vector<std::string> ffmpeg_sound_input_args(const std::string& device_id);

}  // namespace orvex::platform::pulse
