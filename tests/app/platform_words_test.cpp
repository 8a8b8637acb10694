// The texts that name the platform say what this build really uses: X11
// with its extensions, PulseAudio, the desktop's settings; never a Windows
// or macOS facility.
#include <gtest/gtest.h>

#include "app/cli.hpp"
#include "media/audio/audio_meters.hpp"
#include "media/capture/capture_runtime.hpp"
#include "media/capture/x11_direct_capture.hpp"
#include "media/capture/capture_readiness_check.hpp"
#include "media/ffmpeg/ffmpeg_probe.hpp"
#include "support/log_capture.hpp"

namespace orvex {
namespace {

using platform::pulse::AudioDevice;

// A sound server with no input at all.
struct NoInputs : platform::pulse::AudioDeviceLayer {
  // Both lists succeed and are empty, so the meter meets a working server without devices, not a
  // failed query.
  Result<std::vector<AudioDevice>> input_devices() override { return std::vector<AudioDevice>{}; }
  Result<std::vector<AudioDevice>> output_devices() override { return std::vector<AudioDevice>{}; }
  std::optional<AudioDevice> default_input_device() override { return std::nullopt; }
  // The calls that take a device fail, so even a caller that got this far without one could not
  // end up with a stream.
  Result<platform::pulse::StreamConfig> default_input_config(const AudioDevice&) override { return fail("none"); }
  Result<platform::pulse::StreamConfig> default_output_config(const AudioDevice&) override { return fail("none"); }
  Result<std::unique_ptr<platform::pulse::InputStream>> build_input_stream(const AudioDevice&,
                                                                           const platform::pulse::StreamConfig&,
                                                                           platform::pulse::DataCallback,
                                                                           platform::pulse::ErrorCallback) override {
    return fail("none");
  }
};

// Opens a meter for the device "Desk" on that empty server and returns the single log line this
// causes, cut so that it begins at "Audio meter: ". The capture has to exist before the open, or
// the line would be missed. With another count it returns text such as <0 lines>, so the
// comparison in the table fails and shows the count.
std::string meter_hint() {
  test::LogCapture logs;
  NoInputs layer;
  (void)audio::AudioMeter::open(layer, std::string("Desk"));
  auto lines = logs.matching("Audio meter: no input device found");
  if (lines.size() != 1) return "<" + std::to_string(lines.size()) + " lines>";
  return lines[0].substr(lines[0].find("Audio meter: "));
}

// Sets just the two fields the table needs; the others keep their defaults, which is why the
// expected texts have a null version and false for x11grab and pipewire.
std::string status_json(const char* encoder) {
  FfmpegStatus status;
  status.found = true;
  status.hw_encoder = encoder;
  std::string out;
  write_ffmpeg_status_json(status, out);
  return out;
}

// A successful start yields <started>, which equals no expected text, so it fails the comparison
// instead of asking a success for its message.
std::string error_of(const Result<CaptureHandle>& started) { return started ? "<started>" : started.message(); }

TEST(PlatformWords, EachTextNamesWhatThisBuildUses) {
  SceneSource camera;
  camera.kind = SourceKind::camera;
  struct Case {
    const char* where;
    std::string text;
    std::string expected;
  };
  // The texts are produced here, while the table is built, before the first comparison. The
  // readiness rows pass zero to three missing extensions to cover the plural and the joining: one
  // gives "extension MIT-SHM", two are joined by "and", three by a comma and then "and". The games
  // row reads blockers[2], so the second readiness of that pair must hold at least three blockers.
  const std::vector<Case> cases = {
      {"readiness, supported", capture_support_sentence(std::vector<std::string>{}),
       "X11 capture (XShm, Composite, RandR) is available."},
      {"readiness, one extension missing", capture_support_sentence(std::vector<std::string>{"MIT-SHM"}),
       "X11 capture is not available (requires the X extension MIT-SHM)."},
      {"readiness, two missing", capture_support_sentence(std::vector<std::string>{"RANDR 1.5", "Composite 0.2"}),
       "X11 capture is not available (requires the X extensions RANDR 1.5 and Composite 0.2)."},
      {"readiness, three missing", capture_support_sentence(std::vector<std::string>{"RANDR 1.5", "MIT-SHM", "XFIXES"}),
       "X11 capture is not available (requires the X extensions RANDR 1.5, MIT-SHM and XFIXES)."},
      {"readiness, the question failed",
       capture_support_sentence(fail("Failed to query X11 capture availability: cannot open X display ':9'")),
       "X11 capture availability check failed: Failed to query X11 capture availability: cannot open X display ':9'"},
      {"readiness, games", capture_readiness_from(0, 0, std::vector<std::string>{}).second.blockers[2],
       "Game capture uses the same target list. X11 capture grabs GPU-accelerated games through Composite."},
      {"microphone hint", meter_hint(),
       "Audio meter: no input device found (requested=Some(\"Desk\")). On this desktop, check Settings → Sound → "
       "Input (PulseAudio: pactl list short sources)."},
      {"portal smoke answer", std::string(kPortalSmokeUnavailable),
       "--wayland-portal-smoke is not available in this build: it captures through X11, not the Wayland ScreenCast "
       "portal"},
      {"capture runtime", parse_capture_runtime("turbo").message(),
       "Unsupported X11 capture runtime 'turbo'. Use 'auto', 'compatibility', or 'wgc'."},
      {"direct capture of a camera", error_of(start_direct_capture(camera)),
       "X11 capture only applies to desktop capture sources, not Camera."},
      {"diagnostics, software encoder", status_json("libx264"),
       R"({"found":true,"version":null,"x11grab":false,"pipewire":false,"hw_encoder":"libx264",)"
       R"("encoder_kind":"software"})"},
      {"diagnostics, hardware encoder", status_json("h264_qsv"),
       R"({"found":true,"version":null,"x11grab":false,"pipewire":false,"hw_encoder":"h264_qsv",)"
       R"("encoder_kind":"hardware"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, c.expected) << c.where;
    // Searches the produced text, not the expected one, so a banned word is also caught when both
    // were changed together. The search heeds case: the 'wgc' in the runtime row does not match
    // "WGC".
    for (const char* other : {"Windows", "WGC", "1903", "DXGI", "Direct3D", "WASAPI", "DirectShow", "macOS", "Privacy",
                              "Linux builds"})
      EXPECT_EQ(c.text.find(other), std::string::npos) << c.where << ": " << c.text;
  }
}

}  // namespace
}  // namespace orvex
