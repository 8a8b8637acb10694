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
#include <sstream>
#include <thread>

#include "engine_fixtures.hpp"
#include "media/engine/media_engine.hpp"
#include "platform/sys/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/pulse_server.hpp"
#include "support/rtmp_server.hpp"
#include "support/support.hpp"
#include "support/live_ffmpeg.hpp"

namespace orvex {
namespace {

using namespace std::chrono_literals;
constexpr const char* kDevice = "orvex_test.monitor";

// The sound level of a file in tenths of a second (RMS dBFS per 100 ms,
// -200 for digital silence), read by ffmpeg's astats in one run.
std::vector<double> levels_by_tenth(const std::string& path, const std::filesystem::path& work) {
  const std::string out = (work / "levels.txt").string();
  std::filesystem::remove(out);
  test::run({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-i", path, "-vn", "-af",
             "aresample=48000,asetnsamples=n=4800:p=0,astats=metadata=1:reset=1,ametadata=print:key="
             "lavfi.astats.Overall.RMS_level:file=" + out,
             "-f", "null", "-"});
  std::vector<double> levels;
  std::istringstream lines(test::read_file(out));
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find("RMS_level=");
    if (eq == std::string::npos) continue;
    const std::string value = line.substr(eq + 10);
    levels.push_back(value.find("inf") != std::string::npos ? -200.0 : std::stod(value));
  }
  return levels;
}

// The mean of the levels from `start` for `seconds`.
double mean_level(const std::vector<double>& levels, double start, double seconds) {
  double sum = 0;
  int n = 0;
  for (auto k = static_cast<std::size_t>(std::max(0.0, start * 10)); k < levels.size() && k < (start + seconds) * 10; ++k) {
    sum += std::max(levels[k], -200.0);
    ++n;
  }
  return n == 0 ? 1000 : sum / n;
}

// Seconds from `from` to the first tenth at least `drop` dB below the level
// just before `from`.
double seconds_to_drop(const std::vector<double>& levels, double from, double drop) {
  const double before = mean_level(levels, from - 1.0, 1.0);
  for (auto k = static_cast<std::size_t>(from * 10); k < levels.size(); ++k)
    if (levels[k] < before - drop) return static_cast<double>(k) / 10 - from;
  return 1000;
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
    ORVEX_SKIP_WITHOUT_FFMPEG(test::FfmpegUse::with_ffprobe);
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
  ORVEX_SKIP_WITHOUT_RTMP_SERVER(server);
  test::TempDir dir;
  const double source = device_volume(kDevice);
  ASSERT_LT(source, 0) << "the tone does not play";
  test::LogCapture logs;
  MediaEngine engine(make_app_state_handle(sound_state(dir.path())), options());
  ASSERT_TRUE(engine.switch_scene("scene-a"));
  ASSERT_TRUE(engine.start_stream(*PublishTarget::check({"local", server.live_url(), "sound", std::nullopt})));
  StreamReader reader(server.live_url() + "/sound", dir.path() / "stream.wav");
  ASSERT_TRUE(test::eventually([&] { return reader.seconds() > 2.0; }, 30s)) << server.error_log();

  // REC joins the running composition: neither its start nor its stop
  // starts another ffmpeg.
  const auto composition_pid = engine.pipeline_info().child_pid;
  const auto rebuilds = engine.pipeline_info().rebuilds;
  const auto press = std::chrono::steady_clock::now();
  auto path = engine.start_recording();
  ASSERT_TRUE(path) << path.message();
  const double answer_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - press).count();
  // The file's timeline begins at the press; the changes come after the answer.
  const auto answered = std::chrono::steady_clock::now();
  auto at = [&](std::chrono::milliseconds since_answer) { std::this_thread::sleep_until(answered + since_answer); };

  // The tone at full gain, then -20 dB, then muted; each taken by the
  // running ffmpegs at once.
  at(3000ms);
  ASSERT_TRUE(engine.hot_reload_audio_settings("mic", audio_with([](AudioSettings& a) { a.gain_db = -20; })));
  const auto lowered = std::chrono::steady_clock::now();
  const double lowered_at = reader.seconds();
  at(6500ms);
  ASSERT_TRUE(engine.hot_reload_audio_settings("mic", audio_with([](AudioSettings& a) { a.mute = true; })));
  const auto muted = std::chrono::steady_clock::now();
  const double muted_at = reader.seconds();
  at(9000ms);
  EXPECT_EQ(engine.pipeline_info().child_pid, composition_pid) << "REC and a sound change start no ffmpeg";
  EXPECT_EQ(engine.pipeline_info().rebuilds, rebuilds);
  engine.stop_recording();
  const double rec_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - press).count();
  EXPECT_EQ(engine.pipeline_info().child_pid, composition_pid) << "REC's stop starts no ffmpeg";
  EXPECT_EQ(engine.pipeline_info().rebuilds, rebuilds);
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

  // Each track measured alike from the places of the two changes in it: the
  // stream as the reader got it, which runs behind by its own delay (where
  // the drop is heard there is an upper bound of the time to air), and the
  // file, whose timeline is the wall clock from the press.
  struct Track {
    const char* name;
    std::vector<double> levels;
    double lowered_at, muted_at;  // seconds into the track
    bool placed_by_clock;
  };
  const Track tracks[] = {
      {"stream", levels_by_tenth(reader.path(), dir.path()), lowered_at, muted_at, false},
      {"file", levels_by_tenth(*path, dir.path()), std::chrono::duration<double>(lowered - press).count(),
       std::chrono::duration<double>(muted - press).count(), true},
  };
  const double duration = seconds_of(*path);
  std::printf("[ measure  ] source %.1f dB; REC %.2f s, file %.2f s; answer %.0f ms\n", source, rec_seconds, duration,
              answer_ms);
  for (const std::string& line : logs.matching("Recording sound: ")) std::printf("[ measure  ] %s\n", line.c_str());
  for (const Track& track : tracks) {
    const double lowered_after = seconds_to_drop(track.levels, track.lowered_at, 10.0);
    const double muted_after = seconds_to_drop(track.levels, track.muted_at, 30.0);
    const double full = mean_level(track.levels, track.lowered_at - 2.0, 1.5);
    const double low = mean_level(track.levels, track.lowered_at + lowered_after + 0.3, 1.5);
    const double silent = mean_level(track.levels, track.muted_at + muted_after + 0.3, 1.0);
    std::printf("[ measure  ] %s %.1f / %.1f / %.1f dB, -20 dB heard after %.1f s, mute after %.1f s\n", track.name,
                full, low, silent, lowered_after, muted_after);
    EXPECT_NEAR(full, source, 3.0) << track.name;
    EXPECT_NEAR(full - low, 20.0, 2.0) << track.name;
    EXPECT_LT(silent, -80.0) << track.name;
    // In the file, placed by the wall clock, each change is where it was made.
    if (track.placed_by_clock) {
      EXPECT_LT(lowered_after, 1.0);
      EXPECT_LT(muted_after, 1.0);
    }
  }
  EXPECT_NEAR(duration, rec_seconds, 0.3);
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
    EXPECT_EQ(level_of(engine, "mic"), -6000) << "silence, in hundredths of a dBFS";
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
