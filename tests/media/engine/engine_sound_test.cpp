// The programme's sound on the real parts: a PulseAudio null sink playing a
// tone, nginx-rtmp on loopback, ffmpeg and ffprobe. The stream and the
// recording carry the tone; gain and mute reach both at once without a new
// publish; the meters follow the device.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>

#include <regex>
#include <thread>

#include "engine_fixtures.hpp"
#include "media/media_engine.hpp"
#include "platform/sys/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/pulse_server.hpp"
#include "support/rtmp_server.hpp"
#include "support/support.hpp"

namespace orvex {
namespace {

using namespace std::chrono_literals;
constexpr const char* kDevice = "orvex_test.monitor";

// The mean volume (volumedetect) of `seconds` from `start` of a file.
double mean_volume(const std::string& path, double start, double seconds) {
  std::string out;
  test::run({"ffmpeg", "-hide_banner", "-nostdin", "-ss", fmt::format("{:.3f}", start), "-t",
             fmt::format("{:.3f}", seconds), "-i", path, "-vn", "-af", "volumedetect", "-f", "null", "-"},
            &out);
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("mean_volume: (-?[0-9.]+|-inf) dB"))) return 1000;
  return m[1] == "-inf" ? -200 : std::stod(m[1]);
}

// The level of the device itself, read by ffmpeg as a third reader.
double device_volume(const std::string& device) {
  std::string out;
  test::run({"ffmpeg", "-hide_banner", "-nostdin", "-f", "pulse", "-i", device, "-t", "2", "-af", "volumedetect",
             "-f", "null", "-"},
            &out);
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("mean_volume: (-?[0-9.]+) dB"))) return 1000;
  return std::stod(m[1]);
}

double seconds_of(const std::string& path, const std::string& entry = "format=duration") {
  std::string out;
  if (test::run({"ffprobe", "-v", "error", "-show_entries", entry, "-of", "default=nw=1:nk=1", path}, &out) != 0)
    return -1;
  try {
    return std::stod(out);
  } catch (...) {
    return -1;
  }
}

// A reader of the stream for the whole test: its sound as a WAV file that
// grows in real time, so a moment of the test is a place in the file.
class StreamReader {
 public:
  StreamReader(const std::string& url, const std::filesystem::path& wav) : wav_(wav.string()) {
    auto child = platform::sys::ChildProcess::start(
        "ffmpeg", {"-hide_banner", "-nostdin", "-loglevel", "error", "-i", url, "-vn", "-c:a", "pcm_s16le", "-ar",
                   "48000", "-ac", "2", "-y", wav_},
        {platform::sys::Stdio::null, platform::sys::Stdio::null, platform::sys::Stdio::null});
    if (child) child_.emplace(std::move(*child));
  }
  ~StreamReader() { stop(); }
  // Seconds of sound read so far.
  double seconds() const {
    std::error_code ec;
    const auto size = std::filesystem::file_size(wav_, ec);
    return ec || size < 44 ? 0.0 : static_cast<double>(size - 44) / (48000 * 4);
  }
  bool running() { return child_ && ::kill(child_->id(), 0) == 0; }
  void stop() {
    if (!child_) return;
    ::kill(child_->id(), SIGINT);  // ffmpeg finishes the WAV header
    (void)child_->wait();
    child_.reset();
  }
  const std::string& path() const { return wav_; }

 private:
  std::string wav_;
  std::optional<platform::sys::ChildProcess> child_;
};

class EngineSoundTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pulse_ = new test::PulseServer();
    if (pulse_->ok()) {
      pulse_->pactl({"load-module", "module-null-sink", "sink_name=orvex_second", "rate=48000", "channels=2"});
      // -6 dBFS into the first sink, -26 dBFS into the second.
      tone_ = pulse_->play_tone("orvex_test", 0.5, 600);
      second_tone_ = pulse_->play_tone("orvex_second", 0.05, 600);
    }
  }
  static void TearDownTestSuite() {
    if (pulse_ && tone_ > 0) pulse_->stop_player(tone_);
    if (pulse_ && second_tone_ > 0) pulse_->stop_player(second_tone_);
    delete pulse_;
    pulse_ = nullptr;
  }
  void SetUp() override {
    platform::sys::ignore_broken_pipe_signal();
    if (!test::have_program("ffmpeg") || !test::have_program("ffprobe")) GTEST_SKIP() << "ffmpeg not installed";
    if (!pulse_->ok()) GTEST_SKIP() << "pulseaudio did not start: " << pulse_->log();
  }

  static AppState sound_state(const std::filesystem::path& folder, std::uint8_t fps = 30) {
    SceneSource mic = test::source_of("mic", SourceKind::audio_input);
    mic.audio.device_id = kDevice;
    AppState state = test::state_with({test::source_of("screen-1", SourceKind::screen), mic},
                                      {320, 180, fps, 1000, 128, "libx264"});
    state.settings.recording = {folder.string(), "mkv", 23};
    return state;
  }
  static EngineOptions options() {
    EngineOptions o;
    o.capture_backend = std::make_shared<test::FakeCaptureServices>();
    return o;
  }
  static AudioSettings audio_with(const std::function<void(AudioSettings&)>& change) {
    AudioSettings a;
    a.device_id = kDevice;
    change(a);
    return a;
  }

  static test::PulseServer* pulse_;
  static int tone_, second_tone_;
};
test::PulseServer* EngineSoundTest::pulse_ = nullptr;
int EngineSoundTest::tone_ = -1;
int EngineSoundTest::second_tone_ = -1;

TEST_F(EngineSoundTest, StreamAndRecordingCarryTheToneAndTakeGainAndMuteAtOnce) {
  test::RtmpServer server;
  if (!server.running()) GTEST_SKIP() << "nginx with the rtmp module is not available";
  test::TempDir dir;
  const double source = device_volume(kDevice);
  ASSERT_LT(source, 0) << "the tone does not play";
  test::LogCapture logs;
  MediaEngine engine(make_app_state_handle(sound_state(dir.path())), options());
  ASSERT_TRUE(engine.switch_scene("scene-a"));
  ASSERT_TRUE(engine.start_stream({"local", server.live_url(), "sound", std::nullopt}));
  StreamReader reader(server.live_url() + "/sound", dir.path() / "stream.wav");
  ASSERT_TRUE(test::eventually([&] { return reader.seconds() > 2.0; }, 30s)) << server.error_log();

  const auto press = std::chrono::steady_clock::now();
  auto path = engine.start_recording();
  ASSERT_TRUE(path) << path.message();
  const double answer_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - press).count();
  const auto composition_pid = engine.pipeline_info().child_pid;
  const auto rebuilds = engine.pipeline_info().rebuilds;
  auto at = [&](std::chrono::milliseconds since_press) { std::this_thread::sleep_until(press + since_press); };

  // The tone at full gain, then -20 dB, then muted; each taken by the
  // running ffmpegs, measured from 1 s after the change.
  at(3500ms);
  const double full_at = reader.seconds();
  ASSERT_TRUE(engine.hot_reload_audio_settings("mic", audio_with([](AudioSettings& a) { a.gain_db = -20; })));
  const double lowered_at = reader.seconds();
  at(7000ms);
  ASSERT_TRUE(engine.hot_reload_audio_settings("mic", audio_with([](AudioSettings& a) { a.mute = true; })));
  const double muted_at = reader.seconds();
  at(10000ms);
  EXPECT_EQ(engine.pipeline_info().child_pid, composition_pid) << "a sound change starts no ffmpeg";
  EXPECT_EQ(engine.pipeline_info().rebuilds, rebuilds);
  engine.stop_recording();
  std::this_thread::sleep_for(2500ms);
  // REC start and stop while live: the publish and its reader go on.
  EXPECT_TRUE(reader.running()) << "the reader's connection stays";
  ASSERT_TRUE(engine.stream_stats());
  EXPECT_EQ(engine.stream_stats()->reconnect_count.load(), 0u);
  EXPECT_TRUE(engine.stream_status().live);
  reader.stop();
  engine.stop_stream();
  ASSERT_TRUE(engine.recording_task());
  ASSERT_EQ(engine.recording_task()->wait_for(60s), std::future_status::ready);

  const double stream_full = mean_volume(reader.path(), full_at - 2.0, 1.5);
  const double stream_low = mean_volume(reader.path(), lowered_at + 1.0, 1.5);
  const double stream_muted = mean_volume(reader.path(), muted_at + 1.0, 1.0);
  const double file_full = mean_volume(*path, 0.5, 2.5);
  const double file_low = mean_volume(*path, 4.5, 2.0);
  const double file_muted = mean_volume(*path, 8.0, 1.5);
  const double duration = seconds_of(*path);
  std::printf("[ measure  ] source %.1f dB; stream %.1f / %.1f / %.1f dB; file %.1f / %.1f / %.1f dB; "
              "file %.2f s; answer %.0f ms\n",
              source, stream_full, stream_low, stream_muted, file_full, file_low, file_muted, duration, answer_ms);
  EXPECT_NEAR(stream_full, source, 3.0);
  EXPECT_NEAR(file_full, source, 3.0);
  EXPECT_NEAR(stream_full - stream_low, 20.0, 2.0);
  EXPECT_NEAR(file_full - file_low, 20.0, 2.0);
  EXPECT_LT(stream_muted, -80.0);
  EXPECT_LT(file_muted, -80.0);
  EXPECT_NEAR(duration, 10.0, 0.3);
  EXPECT_NEAR(seconds_of(*path, "stream=duration"), 10.0, 0.3) << "the sound lasts as long";
}

TEST_F(EngineSoundTest, TheMeterFollowsItsDeviceAndMuteAlsoAfterARestart) {
  test::TempDir dir;
  auto level_of = [](const MediaEngine& engine, const std::string& key) {
    std::int32_t rms = 1;
    engine.visit_meters([&](const std::string& k, audio::AudioLevels& l) {
      if (k == key) rms = l.rms.load();
    });
    return rms;
  };
  // Around -9 dBFS on the first device, around -29 on the second (hundredths).
  auto near = [](std::int32_t rms, std::int32_t want) { return rms > want - 400 && rms < want + 400; };
  AppState state = sound_state(dir.path());
  {
    MediaEngine engine(make_app_state_handle(state), options());
    engine.start_source_meters();
    ASSERT_TRUE(test::eventually([&] { return near(level_of(engine, "mic"), -900); }, 10s)) << level_of(engine, "mic");
    AudioSettings second = audio_with([](AudioSettings& a) { a.device_id = "orvex_second.monitor"; });
    ASSERT_TRUE(engine.hot_reload_audio_settings("mic", second));
    EXPECT_TRUE(test::eventually([&] { return near(level_of(engine, "mic"), -2900); }, 10s)) << level_of(engine, "mic");
    second.mute = true;
    ASSERT_TRUE(engine.hot_reload_audio_settings("mic", second));
    EXPECT_EQ(level_of(engine, "mic"), audio::kSilenceLevel);
  }
  // Stored with the second device: a new engine meters that one.
  state.scenes[0].sources[1].audio.device_id = "orvex_second.monitor";
  MediaEngine engine(make_app_state_handle(state), options());
  engine.start_source_meters();
  EXPECT_TRUE(test::eventually([&] { return near(level_of(engine, "mic"), -2900); }, 10s)) << level_of(engine, "mic");
  EXPECT_EQ(engine.default_audio_input().value_or(""), "orvex_test.monitor");
}

}  // namespace
}  // namespace orvex
