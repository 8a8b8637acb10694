// The sound of a recording and the bookkeeping the engine shares with a
// running recording.
//
// The recording's ffmpeg reads raw 48 kHz stereo samples from a pipe it was
// handed; RecordingSound captures the programme's sound source from its
// device (a second reader of the same source the programme reads) and writes
// every sample of it there, placed on the wall clock from the press
// (SoundPlacement): late and bursty deliveries wait in the buffer, only a
// device that sends nothing for longer than the buffer reaches is written as
// silence, and the sound ends exactly with the recording. With no sound
// source the recording gets silence alone. Gain and mute are applied to the
// samples as they are captured, from a factor that is set before a device is
// captured: its first buffers, which come while its capture is still being
// started, are never at the device's full level.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/audio/sound_chain.hpp"
#include "media/ffmpeg/graph_commands.hpp"
#include "platform/pulse/audio_device_layer.hpp"
#include "platform/sys/unique_fd.hpp"
#include "state/model.hpp"

namespace orvex {

// The start, the stop and an end of its own of one recording.
class RecordingControl {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RecordingControl(Clock::time_point start) : start_(start) {}

  // The press: the file's timeline begins here.
  Clock::time_point start() const { return start_; }
  // The engine's stop: the file lasts until `at`.
  void request_stop(Clock::time_point at);
  std::optional<Clock::time_point> stop_time() const;
  // Where the file's pictures end, told by the encoder once it has written
  // the last one; the sound ends there too.
  void set_file_end(Clock::time_point at);
  std::optional<Clock::time_point> file_end() const;
  // The recording ended without a stop (its ffmpeg ended, or its file
  // stopped growing); the first reason counts, and the hook hears of it once.
  void end_by_itself(std::string reason);
  bool ended_by_itself() const;
  std::string reason() const;
  // A start that failed: the recording ends at once and its file goes.
  void abandon();
  bool abandoned() const;
  // A stop, an end of its own or an abandoned start: the recording's threads finish.
  bool finishing() const;
  // Called on the recording's thread with the reason; set before the start.
  void set_end_hook(std::function<void(const std::string& reason)> hook);

 private:
  const Clock::time_point start_;
  mutable std::mutex mutex_;
  std::optional<Clock::time_point> stop_;
  std::optional<Clock::time_point> file_end_;
  std::optional<std::string> ended_;
  bool abandoned_ = false;
  std::function<void(const std::string&)> hook_;
};

class RecordingSound {
 public:
  static constexpr std::uint32_t kRate = 48000;
  static constexpr std::uint32_t kChannels = 2;
  static constexpr std::size_t kFrameBytes = 4;  // one sample frame, s16le stereo

  // Starts capturing `sound`'s device at once (a failure leaves silence and
  // a warning). `command_socket` is where the recording's chain takes its
  // commands.
  RecordingSound(std::shared_ptr<platform::pulse::AudioDeviceLayer> layer, std::optional<AudioSettings> sound,
                 std::string command_socket);
  ~RecordingSound();
  RecordingSound(const RecordingSound&) = delete;
  RecordingSound& operator=(const RecordingSound&) = delete;

  // The settings the recording's chain is built from.
  AudioSettings chain_settings() const;
  // The programme's sound now: another device is captured from here on
  // (the moment between is silence), the chain takes the other changes as
  // commands (retried while the recording's ffmpeg cannot take them yet).
  void apply(const std::optional<AudioSettings>& sound);
  // The device being captured ("" for none).
  std::string device() const;

  // The writing, on a thread of the recording, into the pipe ffmpeg reads:
  // every captured sample placed by the wall clock from control.start(),
  // until the sound reaches the stop time (waiting a moment for the last
  // samples) or the recording ends by itself.
  void write(platform::sys::UniqueFd pipe, const RecordingControl& control);

 private:
  void capture(const std::optional<AudioSettings>& sound);  // under mutex_
  void send_pending_commands();                               // under mutex_
  void take_samples(std::span<const std::byte> bytes);

  std::shared_ptr<platform::pulse::AudioDeviceLayer> layer_;
  mutable std::mutex mutex_;
  AudioSettings chain_;                 // what the chain was built from
  AudioSettings applied_;               // what the running chain has been told
  AudioSettings wanted_;                // what the programme asks for
  bool pending_ = false;
  std::string device_;
  std::unique_ptr<platform::pulse::InputStream> stream_;
  std::optional<GraphCommandLink> link_;

  // Captured samples waiting for the writer.
  std::mutex queue_mutex_;
  std::condition_variable queued_;
  std::vector<std::int16_t> queue_;
  // Where in queue_ the samples of a newly chosen device begin (npos: none).
  std::size_t switched_at_ = std::string::npos;
  std::uint64_t dropped_bytes_ = 0;
  std::atomic<bool> capturing_{false};
  // The gain and mute of wanted_ as one factor, for the capture thread.
  std::atomic<float> factor_{1.0f};
};

}  // namespace orvex
