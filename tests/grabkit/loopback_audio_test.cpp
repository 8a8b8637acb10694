// The system-audio loopback: frames of what the default sink plays, in its
// own format and rate, and the set-up failures over a scripted layer.
#include "grabkit/capturer/engine/loopback_audio.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <thread>

#include "support/pulse_server.hpp"
#include "support/support.hpp"

namespace orvex::grabkit {
namespace {

using namespace std::chrono_literals;

TEST(SystemAudioFrame, CountsWholeSampleFramesAndRefusesNoChannels) {
  const auto now = std::chrono::system_clock::now();
  auto ten_ms = SystemAudioFrame::make(SampleType::F32, 2, std::vector<std::uint8_t>(3840), 48000, now);
  ASSERT_TRUE(ten_ms);
  EXPECT_EQ(ten_ms->sample_count, 480u);
  auto ragged = SystemAudioFrame::make(SampleType::I16, 2, std::vector<std::uint8_t>(10), 44100, now);
  ASSERT_TRUE(ragged);
  EXPECT_EQ(ragged->sample_count, 2u);
  EXPECT_EQ(ragged->data.size(), 10u);
  EXPECT_FALSE(SystemAudioFrame::make(SampleType::U8, 0, std::vector<std::uint8_t>(8), 8000, now));
}

struct ScriptedStream : pulse::InputStream {
  explicit ScriptedStream(int* plays) : plays_(plays) {}
  Result<void> play() override {
    ++*plays_;
    return success();
  }
  int* plays_;
};

struct ScriptedOutputs : pulse::AudioDeviceLayer {
  std::optional<pulse::AudioDevice> output = pulse::AudioDevice{"Speakers", "speakers"};
  Result<pulse::StreamConfig> config = pulse::StreamConfig{2, 48000, pulse::SampleFormat::F32};
  std::optional<std::string> build_error;
  int builds = 0, plays = 0;
  pulse::DataCallback data;

  Result<std::vector<pulse::AudioDevice>> input_devices() override { return fail("none"); }
  Result<std::vector<pulse::AudioDevice>> output_devices() override { return fail("none"); }
  std::optional<pulse::AudioDevice> default_input_device() override { return std::nullopt; }
  Result<pulse::StreamConfig> default_input_config(const pulse::AudioDevice&) override { return fail("none"); }
  Result<pulse::StreamConfig> default_output_config(const pulse::AudioDevice&) override { return config; }
  Result<std::unique_ptr<pulse::InputStream>> build_input_stream(const pulse::AudioDevice&, const pulse::StreamConfig&,
                                                                 pulse::DataCallback, pulse::ErrorCallback) override {
    return fail("not here");
  }
  std::optional<pulse::AudioDevice> default_output_device() override { return output; }
  Result<std::unique_ptr<pulse::InputStream>> build_loopback_stream(const pulse::AudioDevice&,
                                                                    const pulse::StreamConfig&,
                                                                    pulse::DataCallback on_data,
                                                                    pulse::ErrorCallback) override {
    ++builds;
    if (build_error) return fail(*build_error);
    data = std::move(on_data);
    return std::unique_ptr<pulse::InputStream>(new ScriptedStream(&plays));
  }
};

// Runs the thread body to its ready report with the given control messages queued.
std::optional<LoopbackAudioError> run_thread(ScriptedOutputs& layer, std::vector<LoopbackControl> messages) {
  auto [ctl_tx, ctl_rx] = make_channel<LoopbackControl>(16);
  for (auto m : messages) (void)ctl_tx.try_send(m);
  ctl_tx.reset();  // the queued messages, then a closed channel
  auto [frames_tx, frames_rx] = make_frame_queue();
  LoopbackReady ready;
  auto report = ready.get_future();
  loopback_audio_thread(layer, std::move(ready), std::move(ctl_rx), std::move(frames_tx));
  return report.get();
}

TEST(LoopbackAudio, SetUpFailuresAreReportedByKind) {
  using Kind = LoopbackAudioError::Kind;
  {
    ScriptedOutputs layer;
    layer.output.reset();
    auto error = run_thread(layer, {});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, Kind::AudioStreamConfig);
    EXPECT_EQ(error->message, "The requested device is no longer available");
  }
  {
    ScriptedOutputs layer;
    layer.config = pulse::StreamConfig{0, 48000, pulse::SampleFormat::F32};
    auto error = run_thread(layer, {});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, Kind::AudioStreamConfig);
    EXPECT_EQ(error->message, "the output device reports 0 channels");
    EXPECT_EQ(layer.builds, 0);
  }
  {
    ScriptedOutputs layer;
    layer.build_error = "device busy";
    auto error = run_thread(layer, {});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, Kind::BuildAudioStream);
    EXPECT_EQ(error->message, "device busy");
  }
  // The engine's start answers the same text.
  auto layer = std::make_shared<ScriptedOutputs>();
  layer->config = pulse::StreamConfig{0, 44100, pulse::SampleFormat::I16};
  auto [tx, rx] = make_frame_queue();
  EXPECT_EQ(LoopbackAudio::start(layer, tx).message(), "the output device reports 0 channels");
}

TEST(LoopbackAudio, StopsBeforeTheStartWithoutPlayingAndIgnoresASecondStart) {
  ScriptedOutputs stop_first;
  EXPECT_FALSE(run_thread(stop_first, {LoopbackControl::stop, LoopbackControl::start}));
  EXPECT_EQ(stop_first.plays, 0);

  ScriptedOutputs closed;
  EXPECT_FALSE(run_thread(closed, {}));  // the control channel closes at once: a stop
  EXPECT_EQ(closed.plays, 0);

  ScriptedOutputs twice;
  EXPECT_FALSE(run_thread(twice, {LoopbackControl::start, LoopbackControl::start, LoopbackControl::stop}));
  EXPECT_EQ(twice.plays, 1);
}

TEST(LoopbackAudio, BuffersBecomeFramesWithTheDeviceFormat) {
  auto layer = std::make_shared<ScriptedOutputs>();
  layer->config = pulse::StreamConfig{2, 48000, pulse::SampleFormat::F32};
  auto [tx, rx] = make_frame_queue();
  auto loopback = LoopbackAudio::start(layer, tx);
  ASSERT_TRUE(loopback) << loopback.message();
  (*loopback)->start_stream();
  ASSERT_TRUE([&] {
    for (int i = 0; i < 200 && layer->plays == 0; ++i) std::this_thread::sleep_for(10ms);
    return layer->plays == 1;
  }());
  std::vector<std::byte> buffer(3840);
  layer->data(buffer);
  auto got = rx.recv_timeout(5s);
  ASSERT_EQ(got.status, RecvStatus::value);
  auto* frame = std::get_if<SystemAudioFrame>(&*got.value);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->format, SampleType::F32);
  EXPECT_EQ(frame->channels, 2);
  EXPECT_EQ(frame->sample_rate, 48000u);
  EXPECT_EQ(frame->sample_count, 480u);
  (*loopback)->stop();
}

// The real server: a tone on the null sink comes back through its monitor.
TEST(LoopbackAudioPulse, DeliversThePlayingToneAtTheSinksRate) {
  if (!test::have_program("pulseaudio") || !test::have_program("sox") || !test::have_program("paplay"))
    GTEST_SKIP() << "pulseaudio, sox or paplay missing";
  test::PulseServer server;
  ASSERT_TRUE(server.ok()) << server.log();
  auto [tx, rx] = make_frame_queue();
  auto loopback = LoopbackAudio::start(nullptr, tx);
  ASSERT_TRUE(loopback) << loopback.message();
  (*loopback)->start_stream();
  const int player = server.play_tone("orvex_test", 0.5, 6);
  ASSERT_GT(player, 0);

  std::size_t samples = 0;
  int peak = 0;
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    auto got = rx.recv_timeout(200ms);
    if (got.status != RecvStatus::value) continue;
    auto* frame = std::get_if<SystemAudioFrame>(&*got.value);
    ASSERT_NE(frame, nullptr);
    ASSERT_EQ(frame->format, SampleType::I16);  // the sink's own format
    ASSERT_EQ(frame->channels, 2);
    ASSERT_EQ(frame->sample_rate, 44100u);
    ASSERT_EQ(frame->data.size(), frame->sample_count * 4);
    samples += frame->sample_count;
    for (std::size_t i = 0; i + 1 < frame->data.size(); i += 2) {
      std::int16_t v;
      std::memcpy(&v, &frame->data[i], 2);
      peak = std::max(peak, std::abs(int{v}));
    }
  }
  (*loopback)->stop();
  server.stop_player(player);
  // About three seconds of sound at 44100 a second (the tone starts a moment late).
  EXPECT_GT(samples, 44100u);
  EXPECT_LT(samples, 44100u * 4);
  EXPECT_GT(peak, 32767 / 4) << "the tone at half amplitude should show";
}

}  // namespace
}  // namespace orvex::grabkit
