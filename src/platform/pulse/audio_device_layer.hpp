// The audio device layer the meters and the device listings stand on: input
// and output devices, their default configurations and capture streams.
// The PulseAudio implementation is make_pulse_device_layer(); tests may put
// their own in its place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/pulse/sample_format.hpp"

namespace orvex::platform::pulse {

struct AudioDevice {
  std::optional<std::string> name;  // absent when the device's name cannot be read
  std::string handle;               // the layer's own reference to the device
  // What people read for it ("Monitor of Built-in Audio"); absent when the
  // layer has none.
  std::optional<std::string> description = std::nullopt;
  // An input that records what an output plays (a monitor), not a microphone.
  bool monitor_of_output = false;
};

struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;  // Hz
  SampleFormat format = SampleFormat::F32;
};

// Called on the layer's capture thread with one buffer of interleaved samples.
using DataCallback = std::function<void(std::span<const std::byte>)>;
// Called on the layer's thread when a running stream fails; carries the layer's description.
using ErrorCallback = std::function<void(const std::string&)>;

// A built input stream. Capture runs from a successful play() until the
// object is released; after release no callback runs any more.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual Result<void> play() = 0;
};

class AudioDeviceLayer {
 public:
  virtual ~AudioDeviceLayer() = default;
  // Devices that support input (or output), in the layer's order.
  virtual Result<std::vector<AudioDevice>> input_devices() = 0;
  virtual Result<std::vector<AudioDevice>> output_devices() = 0;
  virtual std::optional<AudioDevice> default_input_device() = 0;
  virtual Result<StreamConfig> default_input_config(const AudioDevice& device) = 0;
  virtual Result<StreamConfig> default_output_config(const AudioDevice& device) = 0;
  virtual Result<std::unique_ptr<InputStream>> build_input_stream(const AudioDevice& device,
                                                                  const StreamConfig& config,
                                                                  DataCallback on_data,
                                                                  ErrorCallback on_error) = 0;
  // The output the system plays to, and a stream of what it plays (the
  // loopback), in `config`'s sample format. A layer without outputs has none.
  virtual std::optional<AudioDevice> default_output_device() { return std::nullopt; }
  virtual Result<std::unique_ptr<InputStream>> build_loopback_stream(const AudioDevice& output,
                                                                     const StreamConfig& config, DataCallback on_data,
                                                                     ErrorCallback on_error) {
    (void)output, (void)config, (void)on_data, (void)on_error;
    return fail("this audio layer cannot record an output device");
  }
};

// The machine's PulseAudio server (the one libpulse finds from the
// environment). Every call asks the server afresh.
std::shared_ptr<AudioDeviceLayer> make_pulse_device_layer();

}  // namespace orvex::platform::pulse
