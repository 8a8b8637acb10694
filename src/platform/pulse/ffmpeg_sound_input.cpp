/*
 * Puts the options before -i, because ffmpeg applies them to the input that follows.
 */
#include "platform/pulse/ffmpeg_sound_input.hpp"

namespace orvex::platform::pulse {

std::vector<std::string> ffmpeg_sound_input_args(const std::string& device_id) {
  return {"-f", "pulse", "-thread_queue_size", "512", "-i", device_id};
}

}  // namespace orvex::platform::pulse
