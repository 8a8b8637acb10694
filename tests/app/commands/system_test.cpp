// The ffmpeg probe, the hardware encoder detection and the runtime
// diagnostics: stand-in ffmpeg scripts for the cases this machine's ffmpeg
// cannot show, the real one through tools/orvex-cmd.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "cmd_session.hpp"
#include "media/ffmpeg/ffmpeg_probe.hpp"
#include "support/live_ffmpeg.hpp"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The texts are pasted between single quotes into a shell script and used as printf formats. Line
// breaks are therefore written as \\n in C++ and turned into real ones by printf, and a single
// quote or a percent sign in a text would change the script's meaning.
struct FakeFfmpeg {
  std::string version_out;  // printf format text
  std::string formats_out;
  std::string encoders_out;
  std::string encoders_err;
  std::string working_codecs;  // the codecs whose test encode succeeds, space-separated
};

// Writes an executable "ffmpeg" into `dir` that answers as `fake` says.
fs::path write_fake_ffmpeg(const fs::path& dir, const FakeFfmpeg& fake) {
  // The script looks for -version and -formats as the first argument and -encoders as the second.
  // Any other call counts as a test encode: the word after -c:v is the codec, and the exit status
  // says whether it is in working_codecs. The encoder listing exits with 1 even though it prints,
  // so the probe has to use the text whatever the status.
  fs::path path = dir / "ffmpeg";
  test::write_file(path,
                   "#!/bin/sh\n"
                   "if [ \"$1\" = -version ]; then printf '" + fake.version_out + "'; exit 0; fi\n"
                   "if [ \"$1\" = -formats ]; then printf '" + fake.formats_out + "'; exit 0; fi\n"
                   "if [ \"$2\" = -encoders ]; then printf '" + fake.encoders_out + "'; printf '" + fake.encoders_err +
                       "' >&2; exit 1; fi\n"
                   "codec=; prev=; for a in \"$@\"; do [ \"$prev\" = -c:v ] && codec=$a; prev=$a; done\n"
                   "case ' " + fake.working_codecs + " ' in *\" $codec \"*) exit 0;; esac\n"
                   "exit 1\n");
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

const std::string kLavfiOnly = " D  lavfi           Libavfilter virtual input device\\n D  x11grab         X11 screen capture\\n";

TEST(FfmpegProbe, ReadsVersionInputsAndTheBestEncoderThatReallyEncodes) {
  test::TempDir dir;
  auto accept_all = [](const std::string&) { return true; };
  // With this check h264_nvenc is listed and preferred but does not encode, so the probe has to
  // move on to h264_qsv instead of giving up and answering libx264.
  auto accept_qsv = [](const std::string& c) { return c == "h264_qsv"; };
  struct Case {
    const char* what;
    FakeFfmpeg fake;
    // The check stands in for the test encode, which is why working_codecs stays empty in these
    // cases. The script only supplies the listings.
    EncoderCheck check;
    FfmpegStatus expected;
  } cases[] = {
      {"plain", {"ffmpeg version 9.9\\nbuilt with gcc\\n", kLavfiOnly, " V..... libx264\\n", "", ""}, accept_all,
       {true, "ffmpeg version 9.9", true, false, "libx264"}},
      {"silent version run", {"", "", "", "", ""}, accept_all, {true, "unknown", false, false, "libx264"}},
      {"carriage return", {"ffmpeg version 1\\r\\nmore", "", "", "", ""}, accept_all, {true, "ffmpeg version 1", false, false, "libx264"}},
      {"a pipewire input",
       {"v", " DE pulse           Pulse audio output\\n D  pipewire,pw     PipeWire capture\\n", "", "", ""}, accept_all,
       {true, "v", false, true, "libx264"}},
      {"a device column", {"v", " D d pipewire        PipeWire capture\\n  E d xv              XV output\\n", "", "", ""}, accept_all,
       {true, "v", false, true, "libx264"}},
      {"pipewire only as an output", {"v", "  E pipewire        PipeWire output\\n", "", "", ""}, accept_all,
       {true, "v", false, false, "libx264"}},
      {"order decides", {"v", "", " V h264_qsv\\n V h264_nvenc\\n", "", ""}, accept_all, {true, "v", false, false, "h264_nvenc"}},
      {"only what really encodes", {"v", "", " V h264_nvenc\\n V h264_qsv\\n", "", ""}, accept_qsv,
       {true, "v", false, false, "h264_qsv"}},
      {"listed but not working", {"v", "", " V h264_nvenc\\n", "", ""}, [](const std::string&) { return false; },
       {true, "v", false, false, "libx264"}},
      {"named on standard error", {"v", "", "", "h264_videotoolbox\\n", ""}, accept_all,
       {true, "v", false, false, "h264_videotoolbox"}},
  };
  for (const auto& c : cases) {
    fs::path ffmpeg = write_fake_ffmpeg(dir.path(), c.fake);
    // Whole records are compared, so each case also pins the values it is not about. In the
    // carriage return case, for instance, only the first line is kept and its \r is dropped,
    // giving "ffmpeg version 1".
    EXPECT_EQ(ffmpeg_probe(ffmpeg.string(), c.check), c.expected) << c.what;
  }
  EXPECT_EQ(ffmpeg_probe((dir.path() / "none").string(), accept_all), FfmpegStatus{}) << "no ffmpeg";
}

TEST(FfmpegProbe, AnFfmpegThatNeverAnswersIsEndedAtTheTimeLimit) {
  test::TempDir dir;
  fs::path ffmpeg = dir.path() / "ffmpeg";
  // exec puts sleep in the shell's place, so ending the started process ends the sleep as well. As
  // a child of the shell it could live on and hold the output open.
  test::write_file(ffmpeg, "#!/bin/sh\nexec sleep 60\n");
  fs::permissions(ffmpeg, fs::perms::owner_all);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ffmpeg_probe(ffmpeg.string(), [](const std::string&) { return true; }, 300ms), FfmpegStatus{});
  EXPECT_EQ(detect_hw_encoder(ffmpeg.string(), [](const std::string&) { return true; }, 300ms), "libx264");
  // The bound is loose on purpose: each run is cut at 300 ms, yet a busy machine may add delays.
  // It still lies far below the 60 seconds that one unbroken sleep would take.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

class SystemCommands : public test::OrvexCmdTest {};

// The device permissions open the desktop's settings page where one is
// installed, and say so where none is; screen capture has nothing to open.
TEST_F(SystemCommands, PermissionRequestsOpenTheSettingsPageThatExists) {
  test::TempDir none;
  const std::vector<test::Call> calls = {{"open_system_permission", R"({"permission":"screen"})"},
                                   {"open_system_permission", R"({"permission":"microphone"})"},
                                   {"open_system_permission", R"({"permission":"camera"})"}};
  // Pointing XDG_DATA_DIRS at an empty folder hides the desktop entries installed on this machine,
  // so the answers do not depend on it.
  test::EnvChanges bare = {{"XDG_DATA_DIRS", none.path().string()}};
  auto s = run(calls, bare);
  EXPECT_EQ(s.answers[0],
            R"("error":"Screen capture needs no system permission on this desktop, so there are no settings to open.")");
  EXPECT_EQ(s.answers[1], R"("error":"No sound settings are installed on this desktop.")");
  EXPECT_EQ(s.answers[2], R"("error":"No privacy settings are installed on this desktop.")");

  // A sound mixer is installed: the microphone's request starts it.
  const fs::path opened = appdata() / "mixer-started";
  fs::create_directories(appdata() / "data" / "applications");
  // The entry's command only touches a marker file, so the start can be seen without a real mixer.
  // XDG_DATA_DIRS still names the empty folder, so the entry has to be found below the test's own
  // data folder.
  test::write_file(appdata() / "data" / "applications" / "pavucontrol.desktop",
                   "[Desktop Entry]\nType=Application\nName=Volume Control\nExec=/usr/bin/touch " + opened.string() +
                       "\n");
  s = run(calls, bare);
  EXPECT_EQ(s.answers[1], R"("ok":null)");
  EXPECT_EQ(s.answers[2], R"("error":"No privacy settings are installed on this desktop.")");
  // The command may answer before the started program has run, so the marker is polled every 20 ms
  // for up to 10 seconds.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(opened) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(fs::exists(opened)) << "the mixer's desktop entry was started";
}

TEST_F(SystemCommands, PerfFiguresComeInTheirOrder) {
  auto s = run({{"get_perf_metrics"}});
  // substr(5) cuts off the leading "ok": and leaves the bare value. ordered_json is needed because
  // the default json type sorts its keys and would hide the order under test.
  auto perf = nlohmann::ordered_json::parse(s.answers[0].substr(5));
  std::vector<std::string> keys;
  for (const auto& [k, v] : perf.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"cpu_percent", "ram_mb", "fps", "encode_ms", "gpu_percent"}));
  EXPECT_TRUE(perf["gpu_percent"].is_null());
  EXPECT_GT(perf["ram_mb"].get<std::uint64_t>(), 0u);
}

TEST_F(SystemCommands, DetectionAnswersOnlyAnEncoderWhoseTestEncodeSucceeds) {
  struct Case {
    FakeFfmpeg fake;
    std::string answer;
    bool logged;
  } cases[] = {
      {{"v", "", " V h264_nvenc  NVIDIA NVENC\\n V libx264\\n", "", "libx264"}, R"("ok":"libx264")", false},
      {{"v", "", " V h264_nvenc\\n V h264_qsv\\n", "", "h264_qsv libx264"}, R"("ok":"h264_qsv")", true},
  };
  for (const auto& c : cases) {
    test::TempDir bin;
    write_fake_ffmpeg(bin.path(), c.fake);
    auto s = run({{"detect_hw_encoder"}}, {{"PATH", bin.path().string() + ":/usr/bin:/bin"}});
    EXPECT_EQ(s.answers[0], c.answer) << s.log;
    // Only a hardware encoder is worth the log line: falling back to libx264 in the first case
    // must not write it, and choosing h264_qsv in the second must.
    EXPECT_EQ(s.log.find(" INFO orvex: Hardware encoder detected: ") != std::string::npos, c.logged) << s.log;
  }
}

TEST_F(SystemCommands, ThisMachineHasLibx264AndNoPipewireInput) {
  ORVEX_SKIP_WITHOUT_FFMPEG();
  // The display variables are removed and the runtime folder is set to a known value, so the
  // display part can be compared as exact text. The sidecar path has blanks around it to show that
  // they are trimmed: the report names "/bin/sh".
  auto s = run({{"detect_hw_encoder"}, {"get_runtime_diagnostics"}, {"get_ai_sidecar_status"}},
               {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"XDG_RUNTIME_DIR", "/run/user/4242"},
                {"ORVEX_MEDIAPIPE_SIDECAR", "  /bin/sh  "}});
  ASSERT_EQ(s.status, 0) << s.log;
  EXPECT_EQ(s.answers[0], R"("ok":"libx264")");
  ASSERT_EQ(s.answers[1].rfind("\"ok\":", 0), 0u) << s.answers[1];
  auto report = nlohmann::ordered_json::parse(s.answers[1].substr(5));
  std::vector<std::string> keys;
  for (const auto& [k, v] : report.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"platform", "display", "cameras", "audio_inputs", "ffmpeg", "ai_sidecar",
                                            "cpu_percent", "fps", "encode_ms", "checked_at"}));
  EXPECT_EQ(report["platform"], "linux");
  EXPECT_EQ(report["display"].dump(), R"({"has_session":false,"display":null,"wayland":null,"xdg_runtime":"/run/user/4242"})");
  EXPECT_EQ(report["ffmpeg"]["found"], true);
  EXPECT_EQ(report["ffmpeg"]["version"].get<std::string>().rfind("ffmpeg version ", 0), 0u);
  EXPECT_EQ(report["ffmpeg"]["x11grab"], true);
  EXPECT_EQ(report["ffmpeg"]["pipewire"], false) << "Debian's ffmpeg lists lavfi, not a pipewire input";
  EXPECT_EQ(report["ffmpeg"]["hw_encoder"], "libx264");
  EXPECT_EQ(report["ffmpeg"]["encoder_kind"], "software");
  // The report's sidecar part must equal, character for character, what the separate status
  // command answers in the same session.
  EXPECT_EQ(report["ai_sidecar"].dump(), s.answers[2].substr(5));
  EXPECT_EQ(report["ai_sidecar"]["executable"], "/bin/sh");
  EXPECT_TRUE(report["cameras"].is_array());
  EXPECT_TRUE(report["checked_at"].get<std::uint64_t>() > 1600000000u);

  // A variable that is set but empty is reported as "", one that is not set as null. This run has
  // DISPLAY empty and XDG_RUNTIME_DIR unset to show both, and a Wayland name, with which
  // has_session is true.
  auto empty = run({{"get_runtime_diagnostics"}},
                   {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", "wayland-9"}, {"XDG_RUNTIME_DIR", std::nullopt}});
  EXPECT_EQ(ok_value(empty.answers[0])["display"],
            JsonValue::parse(R"({"has_session":true,"display":"","wayland":"wayland-9","xdg_runtime":null})"));
}

}  // namespace
}  // namespace orvex
