/*
 * Lists audio inputs or outputs through a device layer and turns them into AudioDeviceInfo
 * records. Both directions share list_layer_devices; the overloads without a layer make a
 * PulseAudio one for the length of the call. A listing can also be handed to
 * run_listing_on_blocking_thread, which runs it through run_listing_task on a named thread and
 * carries the result back, so that exceptions and thread failures reach the caller as error
 * results.
 */
#include "media/audio/audio_devices.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>

#include "base/named_thread.hpp"
#include "base/utf8.hpp"
#include "media/audio/device_name.hpp"

namespace orvex::audio {

using platform::pulse::AudioDeviceLayer;
using platform::pulse::make_pulse_device_layer;
namespace {

using Listing = std::vector<AudioDeviceInfo>;

// Inputs the way people choose among them: the system's default input first,
// then the other microphones, then the monitors of outputs (the default
// leads its own group), each group in the layer's order.
void order_inputs(AudioDeviceLayer& layer, std::vector<platform::pulse::AudioDevice>& devices) {
  const std::optional<platform::pulse::AudioDevice> chosen = layer.default_input_device();
  auto rank = [&](const platform::pulse::AudioDevice& d) {
    // Without a default input no device matches, and the groups are ordered by monitor_of_output
    // alone.
    const bool is_default = chosen && d.handle == chosen->handle;
    // Default microphone 0, other microphones 1, the default when it is a monitor 2, other
    // monitors 3.
    return (d.monitor_of_output ? 2 : 0) + (is_default ? 0 : 1);
  };
  // The sort must be stable: devices of equal rank keep the layer's order.
  std::stable_sort(devices.begin(), devices.end(),
                   [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
}

Result<Listing> list_layer_devices(AudioDeviceLayer& layer, bool inputs) {
  auto devices = inputs ? layer.input_devices() : layer.output_devices();
  if (!devices)
    return fail(std::string(inputs ? "Failed to enumerate audio inputs: " : "Failed to enumerate audio outputs: ") +
                devices.message());
  if (inputs) order_inputs(layer, *devices);
  Listing out;
  for (const auto& device : *devices) {
    // The name becomes the record's id, so a device without one could not be asked for later.
    if (!device.name) continue;
    auto config = inputs ? layer.default_input_config(device) : layer.default_output_config(device);
    if (!config) continue;
    // The id is the name ffmpeg's pulse input opens; people read the description.
    std::string shown = device.description ? utf8::lossy(*device.description) : *device.name;
    out.push_back(AudioDeviceInfo{*device.name, std::move(shown), config->sample_rate, config->channels});
  }
  return out;
}

}  // namespace

Result<std::vector<AudioDeviceInfo>> enumerate_audio_inputs(AudioDeviceLayer& layer) {
  return list_layer_devices(layer, true);
}

Result<std::vector<AudioDeviceInfo>> enumerate_audio_inputs() {
  auto layer = make_pulse_device_layer();
  return enumerate_audio_inputs(*layer);
}

Result<std::vector<AudioDeviceInfo>> enumerate_audio_outputs(AudioDeviceLayer& layer) {
  return list_layer_devices(layer, false);
}

Result<std::vector<AudioDeviceInfo>> enumerate_audio_outputs() {
  auto layer = make_pulse_device_layer();
  return enumerate_audio_outputs(*layer);
}

// Catches everything, including what is not a std::exception, because an exception leaving a
// thread's body would end the process.
Result<std::vector<AudioDeviceInfo>> run_listing_task(
    const std::function<Result<std::vector<AudioDeviceInfo>>()>& listing) {
  try {
    return listing();
  } catch (const std::exception& e) {
    return fail(std::string(kListingTaskFailed) + e.what());
  } catch (...) {
    return fail(std::string(kListingTaskFailed) + "unknown failure");
  }
}

Result<std::vector<AudioDeviceInfo>> run_listing_on_blocking_thread(
    std::function<Result<std::vector<AudioDeviceInfo>>()> listing) {
  // Shared by the caller and the thread's body. The optional stays empty until the body has stored
  // a listing, which is how a body that never finished is told from one that returned an error.
  auto result = std::make_shared<std::optional<Result<std::vector<AudioDeviceInfo>>>>();
  auto ran = run_on_own_thread("orvex-audio-list", 0, [result, listing = std::move(listing)] {
    *result = run_listing_task(listing);
  });
  if (!ran) return fail(std::string(kListingTaskFailed) + ran.message());
  if (!*result) return fail(std::string(kListingTaskFailed) + "no result");
  return std::move(**result);
}

}  // namespace orvex::audio
