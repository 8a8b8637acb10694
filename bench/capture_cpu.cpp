// CPU cost of capturing a 1920x1080 screen at 30 fps for 10 s: the studio's
// direct and compatibility captures next to ffmpeg's own x11grab of the same
// screen in the same run. The X server pays the copy of every grab, so its CPU
// is counted on both sides. Prints the CPU time per captured frame and the
// ratio studio / ffmpeg (at most 1.0 is the aim).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "media/capture/compat_capture.hpp"
#include "media/capture/x11_direct_capture.hpp"
#include "process_cpu.hpp"
#include "support/support.hpp"
#include "support/xvfb.hpp"

namespace {

using namespace std::chrono_literals;
constexpr int kWidth = 1920, kHeight = 1080;
constexpr auto kDuration = 10s;
using orvex::bench::cpu_seconds_of;
using orvex::bench::own_cpu_seconds;

struct Sample {
  double process_cpu = 0;  // the capturing process
  double server_cpu = 0;   // the X server over the same time
  long frames = 0;
  double per_frame_ms() const { return frames > 0 ? (process_cpu + server_cpu) * 1000.0 / frames : 0; }
};

Sample studio_capture(pid_t server, const std::function<orvex::Result<orvex::CaptureHandle>(const orvex::SceneSource&)>& start) {
  orvex::SceneSource source;
  source.name = "bench screen";
  source.kind = orvex::SourceKind::screen;
  source.config = orvex::JsonValue{{"fps", 30}};
  Sample s;
  double cpu0 = own_cpu_seconds(), x0 = cpu_seconds_of(server);
  auto handle = start(source);
  if (!handle) {
    std::fprintf(stderr, "capture failed: %s\n", handle.message().c_str());
    return s;
  }
  auto rx = handle->take_frame_receiver();
  auto until = std::chrono::steady_clock::now() + kDuration;
  while (std::chrono::steady_clock::now() < until) {
    auto got = rx->recv_timeout(100ms);
    if (got.status == orvex::RecvStatus::value) ++s.frames;
    if (got.status == orvex::RecvStatus::closed) break;
  }
  handle->stop();
  s.process_cpu = own_cpu_seconds() - cpu0;
  s.server_cpu = cpu_seconds_of(server) - x0;
  return s;
}

Sample ffmpeg_capture(pid_t server, const std::string& display) {
  Sample s;
  orvex::test::TempDir dir;
  const std::string log_path = (dir.path() / "ffmpeg.log").string();
  double x0 = cpu_seconds_of(server);
  int pid = orvex::test::spawn({"ffmpeg", "-hide_banner", "-nostdin", "-f", "x11grab", "-framerate", "30", "-video_size",
                                std::to_string(kWidth) + "x" + std::to_string(kHeight), "-i", display, "-t", "10", "-f",
                                "null", "-"},
                               log_path);
  if (pid <= 0) return s;
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  s.server_cpu = cpu_seconds_of(server) - x0;
  s.process_cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::ifstream log(log_path);
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  std::regex frame_re("frame= *([0-9]+)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), frame_re); it != std::sregex_iterator(); ++it)
    s.frames = std::stol((*it)[1]);
  return s;
}

void print(const char* name, const Sample& s) {
  std::printf("%-28s %5ld frames  process %6.2f s  X server %6.2f s  %6.2f ms CPU per frame\n", name, s.frames,
              s.process_cpu, s.server_cpu, s.per_frame_ms());
}

}  // namespace

int main() {
  // The server points DISPLAY at itself.
  orvex::test::Xvfb xvfb(kWidth, kHeight);
  if (!xvfb.ok()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  const pid_t server = xvfb.pid();
  const std::string& display = xvfb.display();

  Sample ffmpeg = ffmpeg_capture(server, display);
  Sample compat = studio_capture(server, orvex::start_compat_capture);
  Sample direct = studio_capture(server, orvex::start_direct_capture);

  std::printf("Capturing %dx%d at 30 fps for 10 s (CPU of the capturing process plus the X server):\n", kWidth,
              kHeight);
  print("ffmpeg x11grab", ffmpeg);
  print("studio compatibility", compat);
  print("studio direct", direct);
  if (ffmpeg.per_frame_ms() > 0) {
    std::printf("ratio studio/ffmpeg per frame: compatibility %.2f, direct %.2f (aim: at most 1.0)\n",
                compat.per_frame_ms() / ffmpeg.per_frame_ms(), direct.per_frame_ms() / ffmpeg.per_frame_ms());
  }
  return 0;
}
