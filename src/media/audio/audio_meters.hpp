// Audio level meters: one open input per key, each measuring every buffer of
// its device into a shared AudioLevels record.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "media/audio/audio_levels.hpp"
#include "platform/pulse/audio_device_layer.hpp"

namespace orvex::audio {

inline constexpr const char* kDefaultMeterKey = "__default__";

class AudioMeter {
 public:
  // Chooses the device for `device_name` (trimmed name, exact name, index,
  // else the default input), then builds and starts its input stream. Any
  // failure writes one warning (target orvex::media::audio) and yields nothing.
  static std::optional<AudioMeter> open(platform::pulse::AudioDeviceLayer& layer, const std::optional<std::string>& device_name);

  const std::shared_ptr<AudioLevels>& levels() const { return levels_; }
  // The name of the device being measured (for diagnostics and tests).
  const std::string& device_name() const { return device_name_; }

 private:
  AudioMeter(std::shared_ptr<AudioLevels> levels, std::unique_ptr<platform::pulse::InputStream> stream, std::string device)
      : levels_(std::move(levels)), stream_(std::move(stream)), device_name_(std::move(device)) {}

  std::shared_ptr<AudioLevels> levels_;
  std::unique_ptr<platform::pulse::InputStream> stream_;  // released: capture stops
  std::string device_name_;
};

class AudioMeters {
 public:
  explicit AudioMeters(std::shared_ptr<platform::pulse::AudioDeviceLayer> layer = platform::pulse::make_pulse_device_layer());
  AudioMeters(const AudioMeters&) = delete;
  AudioMeters& operator=(const AudioMeters&) = delete;

  // Opens a meter (outside the lock) and, when that worked, registers it under
  // `key`, releasing any meter stored there before. A failed open leaves the
  // map as it was. A device found missing is warned of once: later starts
  // that ask for it again stay quiet until it can be found.
  void start(const std::string& key, const std::optional<std::string>& device_name);
  // Takes the meter out and stops it; an absent key changes nothing.
  void remove(const std::string& key);
  // A muted source's meter reads as silence (the device goes on being measured).
  void set_muted(const std::string& key, bool muted);
  // Calls `fn` for every meter under the lock, in no defined order; a muted
  // meter's figures as silence.
  void visit(const std::function<void(const std::string& key, AudioLevels& levels)>& fn) const;

  // The device name of the meter under `key`, when there is one.
  std::optional<std::string> device_of(const std::string& key) const;

 private:
  std::shared_ptr<platform::pulse::AudioDeviceLayer> layer_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, AudioMeter> meters_;
  std::unordered_set<std::string> muted_;
  // The requests (in their debug form) whose device was not found, told once.
  std::unordered_set<std::string> missing_;
};

}  // namespace orvex::audio
