// A recording's sound from a real PulseAudio source that delivers in bursts
// (a sine source sends its next two seconds at once), chosen as the first
// listed input, written by a real ffmpeg: no hole in the sound, and sound and
// picture end together.
#include "media/recording/recording_encoder.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "media/audio/audio_devices.hpp"
#include "platform/pulse/audio_device_layer.hpp"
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
  const auto press = std::chrono::steady_clock::now();
  auto control = std::make_shared<RecordingControl>(press);
  AudioSettings mic;
  mic.device_id = inputs->front().id;
  auto sound = std::make_shared<RecordingSound>(platform::pulse::make_pulse_device_layer(), mic, std::string());
  RecordingEncoder job{{160, 90, kFps, 1000, 128, "libx264"}, {dir.path().string(), "mkv", 23}, "libx264", nullptr,
                       control, sound, ""};
  const std::filesystem::path path = recording_output_path(job.recording);
  auto [tx, rx] = make_recording_channel();
  // The programme's pictures as the composition sends them, stamped as they
  // come; the stop comes before the channel closes, as the engine's does.
  std::thread producer([tx = std::move(tx), press, control]() mutable {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(160 * 90 * 3 / 2, 90);
    for (int i = 0; std::chrono::steady_clock::now() - press < 8s; ++i) {
      std::this_thread::sleep_until(press + i * 1000ms / kFps);
      (void)tx.try_send(CaptureFrame{std::chrono::steady_clock::now(), bytes, 160, 90, false});
    }
    control->request_stop(std::chrono::steady_clock::now());
  });
  auto running = std::async(std::launch::async, [&] { return std::move(job).run(path, std::move(rx), "ffmpeg"); });
  producer.join();
  ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
  running.get();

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

}  // namespace
}  // namespace orvex
