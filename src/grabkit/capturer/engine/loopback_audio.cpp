/*
 * Records what the default output device plays and queues it as audio frames. LoopbackAudio::start
 * spawns a thread and blocks until that thread reports through a promise that its stream is built,
 * or why it is not. The stream's callbacks only pass buffers and errors into an internal channel;
 * the thread turns the buffers into frames. Control messages then start and stop the recording.
 */
#include "grabkit/capturer/engine/loopback_audio.hpp"

#include <limits>

namespace orvex::grabkit {
namespace {

// Longest wait for samples before the control channel is looked at again, so a stop is noticed
// even while no buffers arrive.
constexpr auto kSampleWait = std::chrono::milliseconds(100);

// What the stream's callbacks hand to the thread.
struct SampleBuffer {
  std::vector<std::uint8_t> bytes;
  std::chrono::system_clock::time_point at;
};
struct StreamFailure {
  std::string message;
};
using SampleMessage = std::variant<SampleBuffer, StreamFailure>;

}  // namespace

SampleType sample_type_of(pulse::SampleFormat format) {
  // The two enumerations list the same types in the same order.
  return static_cast<SampleType>(static_cast<int>(format));
}

void loopback_audio_thread(pulse::AudioDeviceLayer& layer, LoopbackReady ready, Receiver<LoopbackControl> control,
                           FrameQueueSender frames) {
  using Kind = LoopbackAudioError::Kind;
  auto [samples_tx, samples] = make_channel<SampleMessage>(std::numeric_limits<std::size_t>::max());
  auto device = layer.default_output_device();
  if (!device) {
    ready.set_value(LoopbackAudioError{Kind::AudioStreamConfig, "The requested device is no longer available"});
    return;
  }
  auto config = layer.default_output_config(*device);
  if (!config) {
    ready.set_value(LoopbackAudioError{Kind::AudioStreamConfig, config.message()});
    return;
  }
  if (config->channels == 0) {
    ready.set_value(LoopbackAudioError{Kind::AudioStreamConfig, "the output device reports 0 channels"});
    return;
  }
  // The bytes are copied because the span is only a view, and stamped here so that the time is
  // that of arrival, not of the thread's later turn.
  auto on_data = [tx = samples_tx](std::span<const std::byte> buffer) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer.data());
    (void)tx.try_send(SampleBuffer{{bytes, bytes + buffer.size()}, std::chrono::system_clock::now()});
  };
  auto on_error = [tx = samples_tx](const std::string& why) { (void)tx.try_send(StreamFailure{why}); };
  auto stream = layer.build_loopback_stream(*device, *config, std::move(on_data), std::move(on_error));
  // A sender kept by this thread would hold the channel open, and the closed case in the loop
  // could never occur.
  samples_tx.reset();  // the callbacks hold the only senders now
  if (!stream) {
    ready.set_value(LoopbackAudioError{Kind::BuildAudioStream, stream.message()});
    return;
  }
  // Reported before play is called, so the engine gets a built but idle stream. From here on a
  // failure just ends the thread.
  ready.set_value(std::nullopt);

  const SampleType type = sample_type_of(config->format);
  // Blocks until the first message; a stop or a closed channel skips the loop and goes straight to
  // releasing the stream.
  auto first = control.recv();
  if (first && *first == LoopbackControl::start && (*stream)->play()) {
    for (;;) {
      // Looked at before each buffer, so a stop wins over samples still queued, which are dropped.
      // A repeated start changes nothing.
      auto look = control.try_recv();
      if (look.status == RecvStatus::closed || (look.value && *look.value == LoopbackControl::stop)) break;
      auto got = samples.recv_timeout(kSampleWait);
      if (got.status == RecvStatus::timeout) continue;
      if (got.status == RecvStatus::closed) break;
      auto* buffer = std::get_if<SampleBuffer>(&*got.value);
      if (buffer == nullptr) break;  // the stream failed
      auto frame = SystemAudioFrame::make(type, config->channels, std::move(buffer->bytes), config->sample_rate,
                                          buffer->at);
      if (!frame) break;
      if (frames.try_send(std::move(*frame)) == OfferResult::closed) break;
    }
  }
  stream->reset();  // stops the capture; no callback runs after this
}

Result<std::unique_ptr<LoopbackAudio>> LoopbackAudio::start(std::shared_ptr<pulse::AudioDeviceLayer> layer,
                                                            FrameQueueSender frames) {
  std::unique_ptr<LoopbackAudio> loopback(new LoopbackAudio());
  loopback->layer_ = layer ? std::move(layer) : pulse::make_pulse_device_layer();
  auto [tx, rx] = make_channel<LoopbackControl>(std::numeric_limits<std::size_t>::max());
  loopback->control_ = std::move(tx);
  struct Handover {
    LoopbackReady ready;
    Receiver<LoopbackControl> control;
    FrameQueueSender frames;
  };
  // The promise can only be moved; behind a shared pointer it leaves the closure itself copyable.
  auto handover = std::make_shared<Handover>(Handover{LoopbackReady{}, std::move(rx), std::move(frames)});
  auto report = handover->ready.get_future();
  auto thread = NamedThread::spawn("orvex-audio-loop", 0, [layer = loopback->layer_, handover] {
    loopback_audio_thread(*layer, std::move(handover->ready), std::move(handover->control),
                          std::move(handover->frames));
  });
  if (!thread) return std::move(thread).error();
  loopback->thread_ = std::move(*thread);
  auto outcome = report.get();
  if (outcome) {
    // After reporting an error the thread returns without waiting for a control message, so this
    // join is short.
    loopback->thread_.join();
    return fail(outcome->message);
  }
  return loopback;
}

LoopbackAudio::~LoopbackAudio() { stop(); }

void LoopbackAudio::start_stream() { (void)control_.try_send(LoopbackControl::start); }

void LoopbackAudio::stop() {
  (void)control_.try_send(LoopbackControl::stop);
  control_.reset();
  // Joined once: after an explicit stop, the destructor's call finds no thread left to wait for.
  if (thread_.joinable()) thread_.join();
}

}  // namespace orvex::grabkit
