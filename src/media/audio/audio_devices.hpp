// Listing of the machine's audio inputs and outputs as AudioDeviceInfo records.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "media/audio/audio_device_info.hpp"
#include "platform/pulse/audio_device_layer.hpp"

namespace orvex::audio {

// The inputs: the layer's input devices with their own rates and channel counts, each named
// by its description (its name when it has none) with its name as the id. The
// system's default input comes first, the monitors of outputs after every
// microphone, so the first input is a microphone where there is one. Devices
// whose name or configuration cannot be read are left out. Only a failed
// enumeration is an error: "Failed to enumerate audio inputs: <why>".
Result<std::vector<AudioDeviceInfo>> enumerate_audio_inputs(platform::pulse::AudioDeviceLayer& layer);

// The inputs of this machine: its PulseAudio sources. Their ids are the source
// names, which ffmpeg's "-f pulse -i" accepts; their names the descriptions.
Result<std::vector<AudioDeviceInfo>> enumerate_audio_inputs();

// The outputs: the layer's output devices (PulseAudio's sinks by default),
// named and identified as the inputs are;
// "Failed to enumerate audio outputs: <why>" when the enumeration fails.
Result<std::vector<AudioDeviceInfo>> enumerate_audio_outputs(platform::pulse::AudioDeviceLayer& layer);
Result<std::vector<AudioDeviceInfo>> enumerate_audio_outputs();

// Runs one listing as a blocking task body: a failure escaping it becomes
// "Audio device listing task failed abnormally: <what>" instead of a list.
inline constexpr const char* kListingTaskFailed = "Audio device listing task failed abnormally: ";
Result<std::vector<AudioDeviceInfo>> run_listing_task(
    const std::function<Result<std::vector<AudioDeviceInfo>>()>& listing);

// run_listing_task on a blocking thread of its own ("orvex-audio-list"),
// waited for by the caller; a thread that cannot start gives the same text.
Result<std::vector<AudioDeviceInfo>> run_listing_on_blocking_thread(
    std::function<Result<std::vector<AudioDeviceInfo>>()> listing);

}  // namespace orvex::audio
