// A recording's sound from a real PulseAudio source that delivers in bursts
// (a sine source sends its next two seconds at once), chosen as the first
// listed input, written by a real ffmpeg: no hole in the sound, and sound and
// picture end together.
#include "media/recording/recording_encoder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>
#include <regex>
#include <span>
#include <sstream>
#include <thread>

#include "media/audio/audio_devices.hpp"
#include "platform/pulse/audio_device_layer.hpp"
#include "support/audio_presets.hpp"
#include "support/log_capture.hpp"
#include "support/pulse_server.hpp"
#include "support/support.hpp"
#include "support/live_ffmpeg.hpp"

namespace orvex {
namespace {

using namespace std::chrono_literals;

// Where each stream of the file ends, in seconds: the latest packet end.
struct Ends {
  double video = -1, audio = -1;
};
Ends stream_ends(const std::string& path) {
  std::string out;
  Ends ends;
  if (test::run({"ffprobe", "-v", "error", "-show_entries", "packet=codec_type,pts_time,duration_time", "-of",
                 "csv=p=0", path},
                &out) != 0)
    return ends;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string type, pts, duration;
    std::getline(fields, type, ',');
    std::getline(fields, pts, ',');
    std::getline(fields, duration, ',');
    if (pts == "N/A" || pts.empty()) continue;
    const double end = std::stod(pts) + (duration.empty() || duration == "N/A" ? 0.0 : std::stod(duration));
    (type == "video" ? ends.video : ends.audio) = std::max(type == "video" ? ends.video : ends.audio, end);
  }
  return ends;
}

// The silences of at least 50 ms that ffmpeg's silencedetect finds: start and length.
std::vector<std::pair<double, double>> silences(const std::string& path) {
  std::string out;
  test::run({"ffmpeg", "-hide_banner", "-nostdin", "-i", path, "-vn", "-af", "silencedetect=n=-50dB:d=0.05", "-f",
             "null", "-"},
            &out);
  std::vector<std::pair<double, double>> found;
  const std::regex end(R"(silence_end: (-?[0-9.]+) \| silence_duration: ([0-9.]+))");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), end); it != std::sregex_iterator(); ++it) {
    const double length = std::stod((*it)[2]);
    found.emplace_back(std::stod((*it)[1]) - length, length);
  }
  // A silence that runs to the end has no end line.
  bool open = false;
  double open_start = 0;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, std::regex(R"(silence_start: (-?[0-9.]+))"))) {
      open = true;
      open_start = std::stod(m[1]);
    }
    if (line.find("silence_end:") != std::string::npos) open = false;
  }
  if (open) found.emplace_back(open_start, -1.0);
  return found;
}

// Records `sound` for `length` from now with pictures at `fps`, stamped as
// they come; the stop comes before the channel closes, as the engine's does.
// The file's path (empty when the recording did not end in time).
std::filesystem::path record_for(const std::filesystem::path& folder, std::shared_ptr<RecordingSound> sound,
                                 std::chrono::milliseconds length, int fps) {
  const auto press = std::chrono::steady_clock::now();
  auto control = std::make_shared<RecordingControl>(press);
  RecordingEncoder job{{160, 90, static_cast<std::uint8_t>(fps), 1000, 128, "libx264"}, {folder.string(), "mkv", 23},
                       "libx264", nullptr, control, std::move(sound), ""};
  const std::filesystem::path path = recording_output_path(job.recording);
  auto [tx, rx] = make_recording_channel();
  std::thread producer([tx = std::move(tx), press, control, length, fps]() mutable {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(160 * 90 * 3 / 2, 90);
    for (int i = 0; std::chrono::steady_clock::now() - press < length; ++i) {
      std::this_thread::sleep_until(press + i * 1000ms / fps);
      (void)tx.try_send(CaptureFrame{std::chrono::steady_clock::now(), bytes, 160, 90, false});
    }
    control->request_stop(std::chrono::steady_clock::now());
  });
  auto running = std::async(std::launch::async, [&] { return std::move(job).run(path, std::move(rx), "ffmpeg"); });
  producer.join();
  if (running.wait_for(60s) != std::future_status::ready) return {};
  running.get();
  return path;
}

TEST(RecordingSoundFromPulse, ABurstySourceIsRecordedWithoutHolesAndEndsWithThePicture) {
  ORVEX_SKIP_WITHOUT_FFMPEG(test::FfmpegUse::with_ffprobe);
  test::PulseServer pulse;
  if (!pulse.ok()) GTEST_SKIP() << "pulseaudio did not start: " << pulse.log();
  ASSERT_EQ(pulse.pactl({"load-module", "module-sine-source", "source_name=orvex_sine", "rate=48000", "frequency=440"}),
            0);
  ASSERT_EQ(pulse.pactl({"set-default-source", "orvex_sine"}), 0);
  // The first listed input, as the Quick Start takes it: the default
  // microphone, though the server lists the null sink's monitor first.
  auto inputs = audio::enumerate_audio_inputs();
  ASSERT_TRUE(inputs.ok() && !inputs->empty());
  ASSERT_EQ(inputs->front().id, "orvex_sine");
  test::TempDir dir;
  test::LogCapture logs;
  static constexpr int kFps = 30;
  AudioSettings mic;
  mic.device_id = inputs->front().id;
  auto sound = std::make_shared<RecordingSound>(platform::pulse::make_pulse_device_layer(), mic, std::string());
  const std::filesystem::path path = record_for(dir.path(), sound, 8s, kFps);
  ASSERT_FALSE(path.empty()) << "the recording did not end";

  const Ends ends = stream_ends(path.string());
  const auto holes = silences(path.string());
  for (const std::string& line : logs.matching("Recording sound: ")) std::printf("[ measure  ] %s\n", line.c_str());
  std::printf("[ measure  ] picture ends at %.3f s, sound at %.3f s; %zu silences of 50 ms or more\n", ends.video,
              ends.audio, holes.size());
  EXPECT_GT(ends.video, 7.5);
  EXPECT_NEAR(ends.audio, ends.video, 1.0 / kFps);
  // The source sounds from the press on: only the first moments may be
  // silent, before the device's first delivery.
  for (const auto& [start, length] : holes) {
    std::printf("[ measure  ] silence at %.3f s for %.3f s\n", start, length);
    EXPECT_LT(start, 0.05) << "a hole at " << start << " s of " << length << " s";
  }
}

// The file's sound decoded as 48 kHz stereo samples (empty when it cannot be).
std::vector<std::int16_t> decoded_sound(const std::string& path, const std::filesystem::path& raw) {
  if (test::run({"ffmpeg", "-v", "error", "-nostdin", "-i", path, "-map", "0:a:0", "-f", "s16le", "-ar", "48000", "-ac",
                 "2", "-y", raw.string()}) != 0)
    return {};
  const std::string bytes = test::read_file(raw);
  std::vector<std::int16_t> samples(bytes.size() / sizeof(std::int16_t));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(std::int16_t));
  return samples;
}

int peak_of(std::span<const std::int16_t> samples) {
  int peak = 0;
  for (std::int16_t v : samples) peak = std::max(peak, std::abs(int{v}));
  return peak;
}

// A device whose first buffer is ready as its capture starts: it is
// delivered on the device's own thread while play() has not yet returned
// (a source that is playing has sound at hand at once). Later buffers never
// come.
class ReadyDeviceLayer final : public platform::pulse::AudioDeviceLayer {
 public:
  explicit ReadyDeviceLayer(std::vector<std::int16_t> first) : first_(std::move(first)) {}
  Result<std::vector<platform::pulse::AudioDevice>> input_devices() override { return fail("none"); }
  Result<std::vector<platform::pulse::AudioDevice>> output_devices() override { return fail("none"); }
  std::optional<platform::pulse::AudioDevice> default_input_device() override { return std::nullopt; }
  Result<platform::pulse::StreamConfig> default_input_config(const platform::pulse::AudioDevice&) override {
    return fail("none");
  }
  Result<platform::pulse::StreamConfig> default_output_config(const platform::pulse::AudioDevice&) override {
    return fail("none");
  }
  Result<std::unique_ptr<platform::pulse::InputStream>> build_input_stream(const platform::pulse::AudioDevice&,
                                                                           const platform::pulse::StreamConfig&,
                                                                           platform::pulse::DataCallback on_data,
                                                                           platform::pulse::ErrorCallback) override {
    struct Stream final : platform::pulse::InputStream {
      const std::vector<std::int16_t>& first;
      platform::pulse::DataCallback on_data;
      Stream(const std::vector<std::int16_t>& f, platform::pulse::DataCallback d) : first(f), on_data(std::move(d)) {}
      Result<void> play() override {
        std::thread device([&] { on_data(std::as_bytes(std::span<const std::int16_t>(first))); });
        device.join();
        return success();
      }
    };
    return std::unique_ptr<platform::pulse::InputStream>(std::make_unique<Stream>(first_, std::move(on_data)));
  }

 private:
  std::vector<std::int16_t> first_;
};

// A loud source turned down or muted: the buffer that comes while its
// capture starts has the source's gain too, never the full level.
TEST(RecordingSoundGain, TheFirstBufferOfADeviceHasItsGain) {
  struct Case {
    const char* what;
    float gain_db;
    bool mute;
    int most;  // the loudest sample allowed
  };
  const Case cases[] = {{"turned down by 20 dB", -20.0f, false, 3277}, {"muted", 0.0f, true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Half a second at full scale.
    auto layer = std::make_shared<ReadyDeviceLayer>(std::vector<std::int16_t>(48000, 32767));
    AudioSettings loud;
    loud.device_id = "loud";
    loud.gain_db = c.gain_db;
    loud.mute = c.mute;
    const auto press = std::chrono::steady_clock::now();
    RecordingSound sound(layer, loud, std::string());
    RecordingControl control(press);
    const auto stop = press + 200ms;
    control.request_stop(stop);
    control.set_file_end(stop);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    platform::sys::UniqueFd read_end(fds[0]), write_end(fds[1]);
    std::string written;
    std::thread reader([&] {
      char buffer[65536];
      for (ssize_t n; (n = ::read(read_end.get(), buffer, sizeof buffer)) > 0;) written.append(buffer, static_cast<std::size_t>(n));
    });
    sound.write(std::move(write_end), control);
    reader.join();
    std::vector<std::int16_t> samples(written.size() / sizeof(std::int16_t));
    std::memcpy(samples.data(), written.data(), samples.size() * sizeof(std::int16_t));
    ASSERT_EQ(samples.size(), 48000u * 2 / 5) << "200 ms of sound";
    EXPECT_LE(peak_of(samples), c.most);
    if (c.most > 0) {
      EXPECT_GT(peak_of(samples), c.most / 2) << "the device's sound is in the file";
    }
  }
}

// A loud tone that plays before the press, from a null sink's monitor, its
// gain turned down as a loud source's is: the file's sound starts without a
// click, no sample of its first 100 ms above the tone's own level in the file
// (half a decibel of room for the encoder's ripple; the click was 12 dB).
TEST(RecordingSoundFromPulse, TheFirstSamplesStartWithoutAClick) {
  platform::sys::ignore_broken_pipe_signal();
  if (!test::have_program("ffmpeg") || !test::have_program("sox") || !test::have_program("paplay"))
    GTEST_SKIP() << "ffmpeg, sox or paplay not installed";
  test::PulseServer pulse;
  if (!pulse.ok()) GTEST_SKIP() << "pulseaudio did not start: " << pulse.log();
  constexpr double kTone = 0.9;      // -0.9 dBFS as played
  constexpr float kGainDb = -12.0f;  // -12.9 dBFS in the file
  const int player = pulse.play_tone("orvex_test", kTone, 30);
  ASSERT_GT(player, 0);
  std::this_thread::sleep_for(1s);  // the tone is on before the press
  test::TempDir dir;
  test::LogCapture logs;
  AudioSettings monitor;
  monitor.device_id = "orvex_test.monitor";
  monitor.gain_db = kGainDb;
  auto sound = std::make_shared<RecordingSound>(platform::pulse::make_pulse_device_layer(), monitor, std::string());
  const std::filesystem::path path = record_for(dir.path(), sound, 5s, 30);
  ASSERT_FALSE(path.empty()) << "the recording did not end";
  pulse.stop_player(player);

  const std::vector<std::int16_t> samples = decoded_sound(path.string(), dir.path() / "sound.raw");
  constexpr std::size_t kFirst = 48000 * 2 / 10;  // 100 ms of stereo samples
  ASSERT_GT(samples.size(), 20 * kFirst) << "less than two seconds of sound";
  // The sound begins once the device's first delivery is placed: its first
  // 100 ms from there, against the tone's level a second later.
  std::size_t onset = 0;
  while (onset < samples.size() && std::abs(int{samples[onset]}) < 300) ++onset;
  onset -= onset % 2;
  ASSERT_GT(samples.size(), onset + 20 * kFirst) << "less than two seconds of sound after its start at sample " << onset;
  const std::span<const std::int16_t> sound_part = std::span<const std::int16_t>(samples).subspan(onset);
  const int first = peak_of(sound_part.first(kFirst));
  const int tone = peak_of(sound_part.subspan(10 * kFirst, 5 * kFirst));
  for (const std::string& line : logs.matching("Recording sound: ")) std::printf("[ measure  ] %s\n", line.c_str());
  auto dbfs = [](int v) { return 20 * std::log10(std::max(v, 1) / 32768.0); };
  std::printf("[ measure  ] sound from %.3f s: its first 100 ms peak at %.1f dBFS, the tone at %.1f dBFS\n",
              static_cast<double>(onset) / 2 / 48000, dbfs(first), dbfs(tone));
  const double expected = kTone * 32768 * std::pow(10.0, kGainDb / 20);
  EXPECT_NEAR(tone, expected, expected * 0.2) << "the tone was not recorded at its level";
  EXPECT_LE(first, tone * 1.06) << "a click: " << dbfs(first) << " dBFS over a tone of " << dbfs(tone) << " dBFS";
}

// A microphone at about -12 dBFS (a sine source turned down), recorded with
// each preset: the file's sound starts without a click, no sample of its
// first 100 ms above the source's own level, nor above the level the
// preset's chain settles to (half a decibel of room for the encoder and the
// rise). The click came from the compressor at rest after the silence before
// the device's first sound, which the limiter then raised to full scale.
TEST(RecordingSoundFromPulse, EveryPresetStartsWithoutAClick) {
  platform::sys::ignore_broken_pipe_signal();
  ORVEX_SKIP_WITHOUT_FFMPEG();
  test::PulseServer pulse;
  if (!pulse.ok()) GTEST_SKIP() << "pulseaudio did not start: " << pulse.log();
  ASSERT_EQ(pulse.pactl({"load-module", "module-sine-source", "source_name=orvex_sine", "rate=48000", "frequency=440"}),
            0);
  // The source plays at -6 dBFS; its volume, 6 dB down (cubic steps), makes -12 dBFS.
  ASSERT_EQ(pulse.pactl({"set-source-volume", "orvex_sine", "52057"}), 0);
  const double source = 32768 * std::pow(10.0, -12.0 / 20);
  constexpr std::size_t kFirst = 48000 * 2 / 10;  // 100 ms of stereo samples
  auto dbfs = [](int v) { return 20 * std::log10(std::max(v, 1) / 32768.0); };
  for (const test::AudioPreset& preset : test::audio_presets()) {
    SCOPED_TRACE(preset.name);
    test::TempDir dir;
    AudioSettings mic = preset.audio;
    mic.device_id = "orvex_sine";
    auto sound = std::make_shared<RecordingSound>(platform::pulse::make_pulse_device_layer(), mic, std::string());
    const std::filesystem::path path = record_for(dir.path(), sound, 2500ms, 30);
    ASSERT_FALSE(path.empty()) << "the recording did not end";
    const std::vector<std::int16_t> samples = decoded_sound(path.string(), dir.path() / "sound.raw");
    std::size_t onset = 0;
    while (onset < samples.size() && std::abs(int{samples[onset]}) < 300) ++onset;
    onset -= onset % 2;
    ASSERT_GT(samples.size(), onset + 12 * kFirst) << "too little sound after its start at sample " << onset;
    const auto part = std::span<const std::int16_t>(samples).subspan(onset);
    const int first = peak_of(part.first(kFirst)), settled = peak_of(part.subspan(6 * kFirst, 4 * kFirst));
    std::printf("[ measure  ] %s: sound from %.3f s, its first 100 ms peak at %.2f dBFS, settled at %.2f dBFS\n",
                preset.name, static_cast<double>(onset) / 2 / 48000, dbfs(first), dbfs(settled));
    EXPECT_GT(settled, source / 4) << "the source was not recorded";
    EXPECT_LE(first, settled * 1.06) << "a click: " << dbfs(first) << " dBFS over " << dbfs(settled) << " dBFS";
    EXPECT_LE(first, source * 1.06) << "a click: " << dbfs(first) << " dBFS over the source's -12 dBFS";
  }
}

}  // namespace
}  // namespace orvex
