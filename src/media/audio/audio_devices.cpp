#include "media/audio/audio_devices.hpp"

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

Result<Listing> list_layer_devices(AudioDeviceLayer& layer, bool inputs) {
  auto devices = inputs ? layer.input_devices() : layer.output_devices();
  if (!devices)
    return fail(std::string(inputs ? "Failed to enumerate audio inputs: " : "Failed to enumerate audio outputs: ") +
                devices.message());
  Listing out;
  for (const auto& device : *devices) {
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

std::vector<AudioDeviceInfo> parse_dshow_audio_devices(std::string_view listing) {
  const std::string text = utf8::lossy(listing);
  std::vector<AudioDeviceInfo> out;
  bool in_audio = false;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.ends_with('\r') && nl != std::string_view::npos) line.remove_suffix(1);

    if (line.find("DirectShow audio devices") != std::string_view::npos) {
      in_audio = true;
    } else if (line.find("DirectShow video devices") != std::string_view::npos) {
      in_audio = false;
    } else if (in_audio) {
      std::size_t open = line.find('"');
      if (open == std::string_view::npos) continue;
      std::size_t close = line.find('"', open + 1);
      if (close == std::string_view::npos) continue;
      std::string_view name = utf8::trim(line.substr(open + 1, close - open - 1));
      if (name.empty()) continue;
      out.push_back(AudioDeviceInfo{std::string(name), std::string(name), 48000, 2});
    }
  }
  return out;
}

Result<std::vector<AudioDeviceInfo>> enumerate_audio_inputs(AudioDeviceLayer& layer,
                                                            const std::optional<std::string>& dshow_listing) {
  if (dshow_listing) {
    auto records = parse_dshow_audio_devices(*dshow_listing);
    if (!records.empty()) return records;
  }
  return list_layer_devices(layer, true);
}

Result<std::vector<AudioDeviceInfo>> enumerate_audio_inputs() {
  // ffmpeg on this system has no DirectShow input, so its listing would never
  // give a record: the sources come straight from the sound server.
  auto layer = make_pulse_device_layer();
  return enumerate_audio_inputs(*layer, std::nullopt);
}

Result<std::vector<AudioDeviceInfo>> enumerate_audio_outputs(AudioDeviceLayer& layer) {
  return list_layer_devices(layer, false);
}

Result<std::vector<AudioDeviceInfo>> enumerate_audio_outputs() {
  auto layer = make_pulse_device_layer();
  return enumerate_audio_outputs(*layer);
}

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
  auto result = std::make_shared<std::optional<Result<std::vector<AudioDeviceInfo>>>>();
  auto ran = run_on_own_thread("orvex-audio-list", 0, [result, listing = std::move(listing)] {
    *result = run_listing_task(listing);
  });
  if (!ran) return fail(std::string(kListingTaskFailed) + ran.message());
  if (!*result) return fail(std::string(kListingTaskFailed) + "no result");
  return std::move(**result);
}

}  // namespace orvex::audio
