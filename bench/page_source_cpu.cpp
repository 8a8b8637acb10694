// A page source with a CSS animation and a counter, for 15 s: the live page
// (one browser kept open, screencast pictures at the source's rate) next to
// the one-browser-run-per-picture way of before (the same browser run again
// and again for a screenshot), in one run. Prints pictures per second, the
// pictures that differ from the one before, and the cores used by this
// process and every browser process.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "media/capture/browser_capture.hpp"
#include "platform/sys/child_process.hpp"
#include "process_cpu.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr auto kDuration = 15s;
constexpr std::uint32_t kWidth = 640, kHeight = 360, kFps = 30;

// CPU seconds of every process whose command line holds `mark`.
double browser_cpu(const std::string& mark) {
  double total = 0;
  for (auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(mark) != std::string::npos) total += orvex::bench::cpu_seconds_of(std::stoi(name));
  }
  return total;
}

struct Sample {
  double pictures_per_s = 0, changes_per_s = 0, cores = 0;
};

Sample live(const std::string& url, const fs::path& tmp) {
  Sample s;
  setenv("TMPDIR", tmp.c_str(), 1);
  auto started = orvex::BrowserCapture::start(url, kWidth, kHeight, kFps);
  if (!started) return s;
  // Past the browser's start-up.
  if (started->frames.recv_timeout(60s).status != orvex::RecvStatus::value) return s;
  std::this_thread::sleep_for(2s);
  while (started->frames.recv_timeout(0ms).status == orvex::RecvStatus::value) {
  }
  const std::string mark = (tmp / "orvex-browser-").string();
  double own0 = orvex::bench::own_cpu_seconds(), b0 = browser_cpu(mark);
  // Sampled near the end too: processes that end lose their count.
  long pictures = 0, changes = 0;
  std::shared_ptr<const std::vector<std::uint8_t>> last;
  const auto until = std::chrono::steady_clock::now() + kDuration;
  while (std::chrono::steady_clock::now() < until) {
    auto got = started->frames.recv_timeout(100ms);
    if (got.status != orvex::RecvStatus::value) continue;
    ++pictures;
    if (!last || *last != *got.value->data) ++changes;
    last = got.value->data;
  }
  const double secs = std::chrono::duration<double>(kDuration).count();
  s.cores = (orvex::bench::own_cpu_seconds() - own0 + browser_cpu(mark) - b0) / secs;
  s.pictures_per_s = pictures / secs;
  s.changes_per_s = changes / secs;
  started->capture.stop();
  return s;
}

// The way of before: a new headless browser run for each picture.
Sample run_per_picture(const std::string& url, const fs::path& tmp) {
  Sample s;
  auto browser = orvex::find_browser();
  if (!browser) return s;
  const fs::path shot = tmp / "shot.png", profile = tmp / "profile";
  long pictures = 0;
  double cpu = 0;
  const auto until = std::chrono::steady_clock::now() + kDuration;
  while (std::chrono::steady_clock::now() < until) {
    std::vector<std::string> args = {"--headless=new", "--disable-gpu", "--disable-software-rasterizer",
                                     "--disable-dev-shm-usage", "--hide-scrollbars", "--virtual-time-budget=3000",
                                     "--window-size=640,360", "--screenshot=" + shot.string(),
                                     "--user-data-dir=" + profile.string(), "--", url};
    if (geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
    auto out = orvex::platform::sys::run_program(browser->string(), args, 30s);
    if (out && out->status.success()) ++pictures;
  }
  // The runs are children of this process: their CPU is in its children's count.
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  cpu = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
        static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  const double secs = std::chrono::duration<double>(kDuration).count();
  s.pictures_per_s = pictures / secs;
  s.changes_per_s = 0;  // each run shows the page at the same virtual time
  s.cores = cpu / secs;
  return s;
}

}  // namespace

int main() {
  const fs::path tmp = fs::temp_directory_path() / ("orvex-page-bench-" + std::to_string(getpid()));
  fs::create_directories(tmp);
  const fs::path page = tmp / "page.html";
  std::ofstream(page) << "<html><head><style>@keyframes slide{from{left:0}to{left:500px}}#box{position:absolute;"
                         "width:100px;height:100px;background:#f80;animation:slide 2s linear infinite}</style></head>"
                         "<body style=\"margin:0;background:#123\"><div id=\"box\"></div><div id=\"n\" "
                         "style=\"position:absolute;top:200px;color:#fff;font:40px sans-serif\">0</div><script>let "
                         "n=0;setInterval(()=>{document.getElementById('n').textContent=++n},100)</script></body></html>";
  const std::string url = "file://" + page.string();
  const Sample before = run_per_picture(url, tmp);
  const Sample now = live(url, tmp);
  std::printf("page source %ux%u at %u fps, a CSS animation and a counter, over 15 s:\n", kWidth, kHeight, kFps);
  std::printf("  one browser run per picture: %5.2f pictures/s, %5.2f changes/s, %.2f cores\n", before.pictures_per_s,
              before.changes_per_s, before.cores);
  std::printf("  live page:                   %5.2f pictures/s, %5.2f changes/s, %.2f cores\n", now.pictures_per_s,
              now.changes_per_s, now.cores);
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return 0;
}
