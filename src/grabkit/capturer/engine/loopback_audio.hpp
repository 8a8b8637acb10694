// The system-audio loopback of a capturer that captures audio: a thread
// ("orvex-audio-loop") that records what the default output device plays
// (PulseAudio: the monitor of the default sink, in the sink's own sample
// format and rate) and queues one SystemAudioFrame per buffer between a start
// and a stop message.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/named_thread.hpp"
#include "base/result.hpp"
#include "grabkit/capturer.hpp"
#include "platform/pulse/audio_device_layer.hpp"

namespace orvex::grabkit {

// Why the thread did not get ready.
struct LoopbackAudioError {
  enum class Kind {
    AudioStreamConfig,  // no default output device, or its configuration unusable
    BuildAudioStream,   // the loopback stream cannot be made
  };
  Kind kind;
  std::string message;
};

enum class LoopbackControl { start, stop };

using LoopbackReady = std::promise<std::optional<LoopbackAudioError>>;

SampleType sample_type_of(pulse::SampleFormat format);

// The thread's body: prepares the stream, reports ready once, waits for the
// first control message, then queues frames until a stop, a closed control
// channel, a stream error or a closed frame queue.
void loopback_audio_thread(pulse::AudioDeviceLayer& layer, LoopbackReady ready, Receiver<LoopbackControl> control,
                           FrameQueueSender frames);

// The running loopback of one capture engine: started with the engine,
// stopped and joined with it.
class LoopbackAudio {
 public:
  // Starts the thread and waits for its ready report; its error is the failure.
  static Result<std::unique_ptr<LoopbackAudio>> start(std::shared_ptr<pulse::AudioDeviceLayer> layer,
                                                      FrameQueueSender frames);
  ~LoopbackAudio();
  void start_stream();
  void stop();

 private:
  LoopbackAudio() = default;
  std::shared_ptr<pulse::AudioDeviceLayer> layer_;
  Sender<LoopbackControl> control_;
  NamedThread thread_;
};

}  // namespace orvex::grabkit
