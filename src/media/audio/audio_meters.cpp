/*
 * Opens audio inputs as level meters and keeps them by key. AudioMeter::open chooses a device,
 * checks its format, then builds and starts a stream whose callback measures each buffer into the
 * AudioLevels record that the meter shares. AudioMeters holds the open meters, the muted keys and
 * the requests already reported missing, all guarded by one mutex. Device lookups and opening run
 * outside that mutex, so visit and the other calls need not wait for them.
 */
#include "media/audio/audio_meters.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "media/audio/device_name.hpp"
#include "media/media_log.hpp"

namespace orvex::audio {

using platform::pulse::AudioDevice;
using platform::pulse::AudioDeviceLayer;
using platform::pulse::SampleFormat;
using platform::pulse::sample_format_name;
namespace {

// Tries an exact name, then an index, then the default input. Yields nothing when the listing
// fails, the index is past the end, or there is no default to fall back on.
std::optional<AudioDevice> choose_device(AudioDeviceLayer& layer, const std::optional<std::string>& requested) {
  std::string_view wanted = requested ? utf8::trim(*requested) : std::string_view{};
  // No request and a request of nothing but blanks both mean the default input.
  if (wanted.empty()) return layer.default_input_device();

  auto devices = layer.input_devices();
  if (!devices) return std::nullopt;
  for (auto& device : *devices)
    if (device.name && *device.name == wanted) return std::move(device);

  // Names go first, so a device actually named "2" wins over the index 2. Indexes count from zero:
  // "1" is the second device.
  if (auto index = parse_device_index(wanted)) {
    auto again = layer.input_devices();
    if (!again || *index >= again->size()) return std::nullopt;
    return std::move((*again)[static_cast<std::size_t>(*index)]);
  }
  return layer.default_input_device();
}

}  // namespace

std::optional<AudioMeter> AudioMeter::open(AudioDeviceLayer& layer, const std::optional<std::string>& device_name) {
  auto device = choose_device(layer, device_name);
  if (!device) {
    log::warn(kAudioLogTarget,
              "Audio meter: no input device found (requested={}). On this desktop, check "
              "Settings → Sound → Input (PulseAudio: pactl list short sources).",
              debug_form(device_name));
    return std::nullopt;
  }
  auto config = layer.default_input_config(*device);
  if (!config) {
    log::warn(kAudioLogTarget, "Audio meter: default_input_config failed: {}", config.message());
    return std::nullopt;
  }
  auto levels = std::make_shared<AudioLevels>();
  if (!meterable(config->format)) {
    log::warn(kAudioLogTarget, "Audio meter: unsupported sample format {}", sample_format_name(config->format));
    return std::nullopt;
  }
  const SampleFormat format = config->format;
  // The callback holds its own reference to the levels, so the record lives as long as the
  // callback does, whatever happens to the meter.
  auto on_data = [levels, format](std::span<const std::byte> bytes) { measure_bytes(*levels, format, bytes); };
  auto on_error = [](const std::string& why) { log::warn(kAudioLogTarget, "Audio meter stream error: {}", why); };
  auto stream = layer.build_input_stream(*device, *config, std::move(on_data), std::move(on_error));
  if (!stream) {
    log::warn(kAudioLogTarget, "Audio meter: build_input_stream failed: {}", stream.message());
    return std::nullopt;
  }
  if (auto played = (*stream)->play(); !played) {
    log::warn(kAudioLogTarget, "Audio meter: stream.play() failed: {}", played.message());
    return std::nullopt;  // the built stream is released here
  }
  return AudioMeter(std::move(levels), std::move(*stream), device->name.value_or(device->handle));
}

AudioMeters::AudioMeters(std::shared_ptr<AudioDeviceLayer> layer) : layer_(std::move(layer)) {}

void AudioMeters::start(const std::string& key, const std::optional<std::string>& device_name) {
  // Built from the request as given, before trimming, so "mic" and " mic" are remembered as
  // separate requests.
  const std::string asked = debug_form(device_name);
  bool told_missing;
  {
    std::lock_guard lock(mutex_);
    told_missing = missing_.contains(asked);
  }
  // A device already told missing is looked for quietly until it appears.
  if (told_missing && !choose_device(*layer_, device_name)) return;
  auto meter = AudioMeter::open(*layer_, device_name);
  // Looks again to tell a missing device from one that was found but could not be opened. Only the
  // missing one is remembered; a failure to open is warned of at every start.
  const bool missing = !meter && !choose_device(*layer_, device_name);
  std::lock_guard lock(mutex_);
  if (missing) missing_.insert(asked);
  else missing_.erase(asked);
  // The old meter under this key, if there is one, goes on running.
  if (!meter) return;
  auto it = meters_.find(key);
  if (it != meters_.end())
    it->second = std::move(*meter);  // the replaced meter's stream stops here, under the lock
  else
    meters_.emplace(key, std::move(*meter));
}

void AudioMeters::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  meters_.erase(key);
  // Forgetting the mute too means that a meter started later under the same key is not muted from
  // the outset.
  muted_.erase(key);
}

// The key needs no meter yet: the mark is kept and applies once start registers one.
void AudioMeters::set_muted(const std::string& key, bool muted) {
  std::lock_guard lock(mutex_);
  if (muted)
    muted_.insert(key);
  else
    muted_.erase(key);
}

// The mutex is held during each call and is not recursive, so fn must not call back into this
// object's locking methods.
void AudioMeters::visit(const std::function<void(const std::string&, AudioLevels&)>& fn) const {
  std::lock_guard lock(mutex_);
  for (const auto& [key, meter] : meters_) {
    if (muted_.contains(key)) {
      // A fresh record at silence for each call: what fn writes to it is discarded, and the real
      // peak stays untouched while muted.
      AudioLevels silent;
      fn(key, silent);
    } else {
      fn(key, *meter.levels());
    }
  }
}

std::optional<std::string> AudioMeters::device_of(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = meters_.find(key);
  if (it == meters_.end()) return std::nullopt;
  return it->second.device_name();
}

}  // namespace orvex::audio
