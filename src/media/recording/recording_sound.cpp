#include "media/recording/recording_sound.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/log.hpp"
#include "platform/sys/fd_io.hpp"
#include "media/media_log.hpp"

namespace orvex {
namespace {

constexpr std::string_view kTarget = kEncoderLogTarget;
using namespace std::chrono_literals;

// How far the written sound may run behind the wall clock before the gap is
// filled with silence, and ahead of it before samples are left out.
constexpr std::uint64_t kBehindFrames = RecordingSound::kRate / 10;  // 100 ms
// Once the device has sent sound: its samples come in bursts, and on a busy
// machine a burst can be several hundred milliseconds late. Filling such a
// pause with silence would leave a hole and push what follows late, so only
// a device quiet for this long counts as sending nothing.
constexpr std::uint64_t kLateFrames = RecordingSound::kRate;  // 1 s
constexpr std::uint64_t kAheadFrames = RecordingSound::kRate / 4;    // 250 ms
// At most this much waits for a recording's ffmpeg that reads slowly.
constexpr std::size_t kQueueLimit = std::size_t{RecordingSound::kRate} * RecordingSound::kFrameBytes * 30;

std::uint64_t frames_between(RecordingControl::Clock::time_point from, RecordingControl::Clock::time_point to) {
  if (to <= from) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
  return static_cast<std::uint64_t>(ns) * RecordingSound::kRate / 1'000'000'000u;
}

bool has_device(const std::optional<AudioSettings>& sound) {
  return sound && sound->device_id && !sound->device_id->empty();
}

// The settings as the recording's chain takes them: gain and mute neutral.
AudioSettings for_the_chain(AudioSettings audio) {
  audio.gain_db = 0;
  audio.mute = false;
  return audio;
}

float gain_factor(const AudioSettings& audio) {
  if (audio.mute) return 0.0f;
  return std::pow(10.0f, std::clamp(audio.gain_db, -60.0f, 24.0f) / 20.0f);
}

}  // namespace

void RecordingControl::request_stop(Clock::time_point at) {
  std::lock_guard lock(mutex_);
  if (!stop_) stop_ = at;
}

std::optional<RecordingControl::Clock::time_point> RecordingControl::stop_time() const {
  std::lock_guard lock(mutex_);
  return stop_;
}

void RecordingControl::end_by_itself(std::string reason) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(mutex_);
    if (ended_ || stop_) return;
    ended_ = reason;
    hook = hook_;
  }
  if (hook) hook(reason);
}

bool RecordingControl::ended_by_itself() const {
  std::lock_guard lock(mutex_);
  return ended_.has_value();
}

std::string RecordingControl::reason() const {
  std::lock_guard lock(mutex_);
  return ended_.value_or(std::string());
}

void RecordingControl::abandon() {
  std::lock_guard lock(mutex_);
  abandoned_ = true;
  if (!stop_) stop_ = Clock::now();
}

bool RecordingControl::abandoned() const {
  std::lock_guard lock(mutex_);
  return abandoned_;
}

bool RecordingControl::finishing() const {
  std::lock_guard lock(mutex_);
  return stop_ || ended_;
}

void RecordingControl::set_end_hook(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

RecordingSound::RecordingSound(std::shared_ptr<platform::pulse::AudioDeviceLayer> layer,
                               std::optional<AudioSettings> sound, std::string command_socket)
    : layer_(std::move(layer)) {
  if (!command_socket.empty()) {
    auto link = GraphCommandLink::open(command_socket);
    if (link)
      link_.emplace(std::move(*link));
    else
      log::warn(kTarget, "The recording's sound takes no commands: {}", link.message());
  }
  // Without a sound source the chain is built neutral, ready for one that
  // comes while recording.
  // Gain and mute are applied here, to the samples as they are captured, so
  // that a change lands on the sound of its own moment however far the
  // recording's ffmpeg runs behind; its chain has them neutral.
  chain_ = for_the_chain(sound.value_or(AudioSettings{}));
  applied_ = chain_;
  wanted_ = sound.value_or(AudioSettings{});
  std::lock_guard lock(mutex_);
  capture(sound);
}

RecordingSound::~RecordingSound() {
  std::lock_guard lock(mutex_);
  stream_.reset();  // no callback runs after this
}

AudioSettings RecordingSound::chain_settings() const {
  std::lock_guard lock(mutex_);
  return chain_;
}

std::string RecordingSound::device() const {
  std::lock_guard lock(mutex_);
  return device_;
}

void RecordingSound::capture(const std::optional<AudioSettings>& sound) {
  const std::string device = has_device(sound) ? *sound->device_id : std::string();
  if (device == device_ && (stream_ || device.empty())) return;
  stream_.reset();
  device_ = device;
  if (device.empty() || !layer_) return;
  platform::pulse::StreamConfig config{kChannels, kRate, platform::pulse::SampleFormat::I16};
  auto stream = layer_->build_input_stream(
      platform::pulse::AudioDevice{device, device}, config,
      [this](std::span<const std::byte> bytes) { take_samples(bytes); },
      [device](const std::string& why) { log::warn(kTarget, "Recording sound from {} failed: {}", device, why); });
  if (stream) {
    if (auto played = (*stream)->play(); played) {
      stream_ = std::move(*stream);
      log::info(kTarget, "Recording sound from {}", device);
      return;
    } else {
      log::warn(kTarget, "Recording sound from {} could not start: {}", device, played.message());
    }
  } else {
    log::warn(kTarget, "Recording sound from {} could not open: {}", device, stream.message());
  }
}

void RecordingSound::take_samples(std::span<const std::byte> bytes) {
  // The gain of the moment, read without waiting: while the settings are
  // being changed, the capture thread keeps the factor it had.
  thread_local float factor = 1.0f;
  if (std::unique_lock lock(mutex_, std::try_to_lock); lock.owns_lock()) factor = gain_factor(wanted_);
  {
    std::lock_guard lock(queue_mutex_);
    if (queue_.size() + bytes.size() > kQueueLimit) {
      dropped_bytes_ += bytes.size();
      return;
    }
    const std::size_t at = queue_.size();
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    queue_.insert(queue_.end(), data, data + bytes.size());
    if (factor != 1.0f) {
      for (std::size_t i = at; i + 1 < queue_.size(); i += 2) {
        std::int16_t sample;
        std::memcpy(&sample, &queue_[i], 2);
        const float scaled = std::clamp(static_cast<float>(sample) * factor, -32768.0f, 32767.0f);
        sample = static_cast<std::int16_t>(std::lrint(scaled));
        std::memcpy(&queue_[i], &sample, 2);
      }
    }
  }
  queued_.notify_one();
}

void RecordingSound::apply(const std::optional<AudioSettings>& sound) {
  std::lock_guard lock(mutex_);
  capture(sound);
  if (sound) wanted_ = *sound;
  // A source that went away leaves the chain as it was: nothing is captured.
  pending_ = true;
  send_pending_commands();
}

void RecordingSound::send_pending_commands() {
  if (!pending_) return;
  const auto commands = audio::sound_chain_commands(applied_, for_the_chain(wanted_));
  if (commands.empty()) {
    pending_ = false;
    return;
  }
  if (!link_) return;
  if (auto sent = link_->send(commands, 500ms); !sent) {
    log::debug(kTarget, "Recording sound chain: {}", sent.message());
    return;
  }
  applied_ = for_the_chain(wanted_);
  pending_ = false;
}

void RecordingSound::write(platform::sys::UniqueFd pipe, const RecordingControl& control) {
  std::uint64_t written = 0;  // sample frames
  std::uint64_t silent = 0, left_out = 0;
  std::vector<std::uint8_t> chunk;
  const std::vector<std::uint8_t> silence(std::size_t{kRate} / 50 * kFrameBytes, 0);  // 20 ms
  auto write_silence = [&](std::uint64_t frames) {
    while (frames > 0) {
      const std::uint64_t n = std::min<std::uint64_t>(frames, silence.size() / kFrameBytes);
      if (!platform::sys::write_all(pipe.get(), silence.data(), n * kFrameBytes)) return false;
      written += n;
      silent += n;
      frames -= n;
    }
    return true;
  };
  auto last_retry = RecordingControl::Clock::now();
  bool ok = true;
  bool had_samples = false;
  while (ok) {
    const std::optional<RecordingControl::Clock::time_point> stop = control.stop_time();
    if (control.ended_by_itself()) break;
    const auto now = RecordingControl::Clock::now();
    const std::uint64_t target = frames_between(control.start(), stop ? std::min(*stop, now) : now);
    {
      std::unique_lock lock(queue_mutex_);
      if (queue_.empty() && !stop) queued_.wait_for(lock, 20ms);
      chunk.swap(queue_);
      queue_.clear();
    }
    std::uint64_t frames = chunk.size() / kFrameBytes;
    if (frames > 0) {
      // The device's first samples land where they came (the chunk ends
      // now): the time before the device opened is silence.
      if (!had_samples && written + frames + kBehindFrames < target) ok = write_silence(target - frames - written);
      had_samples = true;
      if (!ok) break;
      // Samples that would put the sound too far ahead of the clock (a late
      // burst after a filled gap) are left out.
      if (written > target + kAheadFrames) {
        left_out += frames;
        frames = 0;
      } else if (stop && written + frames > target) {
        frames = target > written ? target - written : 0;
      }
      if (frames > 0) {
        ok = platform::sys::write_all(pipe.get(), chunk.data(), frames * kFrameBytes).ok();
        written += frames;
      }
    } else if (written + (had_samples ? kLateFrames : kBehindFrames) < target || (stop && written < target)) {
      ok = write_silence(target - written);
    }
    if (stop && written >= target) break;
    if (now - last_retry > 500ms) {
      last_retry = now;
      std::lock_guard lock(mutex_);
      send_pending_commands();
    }
  }
  log::info(kTarget, "Recording sound: {:.2f} s written ({:.2f} s of it silence, {:.2f} s left out)",
            static_cast<double>(written) / kRate, static_cast<double>(silent) / kRate,
            static_cast<double>(left_out) / kRate);
}

}  // namespace orvex
