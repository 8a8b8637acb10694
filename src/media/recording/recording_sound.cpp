#include "media/recording/recording_sound.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/log.hpp"
#include "media/recording/sound_placement.hpp"
#include "platform/sys/fd_io.hpp"
#include "media/media_log.hpp"

namespace orvex {
namespace {

constexpr std::string_view kTarget = kEncoderLogTarget;
using namespace std::chrono_literals;

// At most this much (samples, 30 s) waits for a recording's ffmpeg that reads slowly.
constexpr std::size_t kQueueLimit = std::size_t{RecordingSound::kRate} * RecordingSound::kChannels * 30;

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

void RecordingControl::set_file_end(Clock::time_point at) {
  std::lock_guard lock(mutex_);
  if (!file_end_) file_end_ = at;
}

std::optional<RecordingControl::Clock::time_point> RecordingControl::file_end() const {
  std::lock_guard lock(mutex_);
  return file_end_;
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
  factor_.store(gain_factor(wanted_));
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
  stream_.reset();  // no callback of the old stream runs after this
  capturing_.store(false);
  {
    // What is captured from here on comes from another device.
    std::lock_guard lock(queue_mutex_);
    switched_at_ = queue_.size();
  }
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
      capturing_.store(true);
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
  // The gain of the moment, read without waiting. It is set before a device
  // is captured, so a device's first buffers, which come while the capture
  // is still being started, have it too.
  const float factor = factor_.load();
  {
    std::lock_guard lock(queue_mutex_);
    const std::size_t samples = bytes.size() / sizeof(std::int16_t);
    if (queue_.size() + samples > kQueueLimit) {
      dropped_bytes_ += bytes.size();
      return;
    }
    const std::size_t at = queue_.size();
    queue_.resize(at + samples);
    std::memcpy(queue_.data() + at, bytes.data(), samples * sizeof(std::int16_t));
    if (factor != 1.0f) {
      for (std::size_t i = at; i < queue_.size(); ++i) {
        const float scaled = std::clamp(static_cast<float>(queue_[i]) * factor, -32768.0f, 32767.0f);
        queue_[i] = static_cast<std::int16_t>(std::lrint(scaled));
      }
    }
  }
  queued_.notify_one();
}

void RecordingSound::apply(const std::optional<AudioSettings>& sound) {
  std::lock_guard lock(mutex_);
  if (sound) {
    wanted_ = *sound;
    factor_.store(gain_factor(wanted_));
  }
  capture(sound);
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
  const SoundPlacement::Limits limits;
  SoundPlacement placement(kRate, limits);
  // The buffer's reach: a stop waits this long for the sound of its last moments.
  const auto patience = static_cast<std::uint64_t>(limits.gap_seconds * kRate);
  std::vector<std::int16_t> chunk, out;
  auto flush = [&] {
    if (out.empty()) return true;
    const bool sent = platform::sys::write_all(pipe.get(), out.data(), out.size() * sizeof(std::int16_t)).ok();
    out.clear();
    return sent;
  };
  auto last_retry = RecordingControl::Clock::now();
  bool ok = true;
  while (ok && !control.ended_by_itself() && !control.abandoned()) {
    const std::optional<RecordingControl::Clock::time_point> stop = control.stop_time();
    const auto now = RecordingControl::Clock::now();
    const std::uint64_t due = frames_between(control.start(), stop ? std::min(*stop, now) : now);
    std::size_t switched = std::string::npos;
    {
      std::unique_lock lock(queue_mutex_);
      if (queue_.empty()) queued_.wait_for(lock, 20ms);
      chunk.swap(queue_);
      queue_.clear();
      std::swap(switched, switched_at_);
    }
    const bool capturing = capturing_.load();
    const std::span<const std::int16_t> all(chunk);
    if (switched != std::string::npos && switched <= all.size()) {
      // Another device from here on: placed afresh.
      placement.step(due, all.first(switched), true, out);
      placement.restart(due);
      placement.step(due, all.subspan(switched), capturing, out);
    } else {
      placement.step(due, all, capturing, out);
    }
    if (stop) {
      // The sound ends with the file's pictures, which the encoder places
      // once the last of them is in; the sound of the last moments may
      // still be on its way.
      const std::optional<RecordingControl::Clock::time_point> file_end = control.file_end();
      const std::uint64_t until = frames_between(control.start(), file_end.value_or(*stop));
      const bool waited_enough = due + patience < frames_between(control.start(), now);
      if ((file_end && (placement.has_until(until) || !capturing)) || waited_enough) {
        placement.close(until, out);
        ok = flush();
        break;
      }
    }
    ok = flush();
    if (now - last_retry > 500ms) {
      last_retry = now;
      std::lock_guard lock(mutex_);
      send_pending_commands();
    }
  }
  auto seconds = [](std::uint64_t frames) { return static_cast<double>(frames) / kRate; };
  log::info(kTarget,
            "Recording sound: {:.2f} s written ({:.2f} s of it silence, {:.2f} s came after the stop, {:+.3f} s "
            "by the clock's correction)",
            seconds(placement.written()), seconds(placement.silence()), seconds(placement.after_stop()),
            static_cast<double>(placement.corrected()) / kRate);
}

}  // namespace orvex
