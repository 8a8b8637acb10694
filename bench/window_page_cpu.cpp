// What the studio window's web processes cost at rest, and how long a key
// typed into a field waits, while the page shows audio levels (every 33 ms)
// and the preview picture (15 a second), at 1440 x 900 under a private Xvfb
// and PulseAudio.
//
// Each sample opens the real window with the real command side
// (build/tests/test_helper_window_probe --studio) on a stored show with a
// picture layer, a wavering tone on the default input, and the preview the
// page starts by itself. Over kMeasure it reads from /proc the CPU of the
// WebKit processes under the window (web, network and GPU processes), of the
// window's own process (which answers the preview requests and evaluates the
// events in the page) and of the X server; then it presses keys in the
// companion's Bot ID field (a text field on screen at start) through XTest
// and takes the time from each press to the page's input event (both read on
// the wall clock).
//
// The pictures shown per second are counted where they are drawn: by the page
// (its picture hook), or by the window itself under the page (the probe's
// count of the pictures it drew).
//
// ORVEX_BENCH_BASELINE_PROBE=<another build's test_helper_window_probe> runs
// that window too, interleaved, and prints the ratios of the two.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process_cpu.hpp"
#include "state/model.hpp"
#include "state/state_file.hpp"
#include "support/pulse_server.hpp"
#include "support/support.hpp"
#include "support/window_probe.hpp"
#include "support/xvfb.hpp"

// After the test support: Xlib's macros (None, Bool, Status) break the test framework's headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kSettle = 4s;    // after the first preview picture
constexpr auto kMeasure = 15s;  // the CPU window
constexpr int kKeys = 16;       // keys typed per sample
constexpr auto kKeyGap = 150ms;
constexpr int kSamples = 3;     // per window

struct ProcInfo {
  pid_t ppid = 0;
  std::string comm;
};

std::map<pid_t, ProcInfo> processes() {
  std::map<pid_t, ProcInfo> all;
  for (auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    ProcInfo info;
    rest >> state >> info.ppid;
    info.comm = text.substr(open + 1, close - open - 1);
    all[std::stoi(name)] = info;
  }
  return all;
}

// The WebKit processes among the descendants of `root`.
std::vector<pid_t> webkit_processes(pid_t root) {
  auto all = processes();
  std::vector<pid_t> found;
  for (const auto& [pid, info] : all) {
    pid_t up = info.ppid;
    for (int depth = 0; depth < 8 && up > 1 && up != root; ++depth) up = all.count(up) ? all[up].ppid : 0;
    if (up == root && info.comm.rfind("WebKit", 0) == 0) found.push_back(pid);
  }
  return found;
}

double cpu_of(const std::vector<pid_t>& pids) {
  double total = 0;
  for (pid_t pid : pids) total += orvex::bench::cpu_seconds_of(pid);
  return total;
}

struct Sample {
  double webkit_cores = -1, window_cores = 0, x_cores = 0, preview_per_s = 0, levels_per_s = 0;
  bool window_draws = false;  // the window draws the preview pictures itself (else the page shows them)
  std::vector<double> key_ms;  // press to the page's input event
};

// Types kKeys letters into the focused field; the wait of each, in ms.
std::vector<double> type_keys(orvex::test::Probe& window) {
  std::vector<double> waits;
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) return waits;
  const KeyCode key = XKeysymToKeycode(dpy, XStringToKeysym("a"));
  std::vector<double> sent;
  for (int i = 0; i < kKeys; ++i) {
    double now = std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
    XTestFakeKeyEvent(dpy, key, True, 0);
    XTestFakeKeyEvent(dpy, key, False, 0);
    XFlush(dpy);
    sent.push_back(now);
    std::this_thread::sleep_for(kKeyGap);
  }
  XCloseDisplay(dpy);
  std::this_thread::sleep_for(2s);
  std::string got = window.call("return window.__benchKeys.join(',')");
  if (got.size() < 2 || got.front() != '"') return waits;
  std::istringstream list(got.substr(1, got.size() - 2));
  std::string item;
  for (std::size_t i = 0; std::getline(list, item, ',') && i < sent.size(); ++i) {
    waits.push_back(std::stod(item) - sent[i]);
  }
  return waits;
}

Sample run_window(const std::string& program, const fs::path& picture, const std::string& log_path, pid_t x_pid) {
  Sample s;
  orvex::test::TempDir appdata;
  orvex::test::ScopedEnv env("APPDATA", appdata.path().c_str());
  orvex::test::ScopedEnv data("XDG_DATA_HOME", (appdata.path() / "data").c_str());
  orvex::test::ScopedEnv cache("XDG_CACHE_HOME", (appdata.path() / "cache").c_str());
  orvex::AppState stored = orvex::AppState::default_state();
  orvex::SceneSource card;
  card.id = "card-source";
  card.name = "Card";
  card.kind = orvex::SourceKind::image;
  card.transform = {0, 0, 1, 1, 0, 1};
  card.config["path"] = picture.string();
  stored.scenes[0].sources.push_back(card);
  stored.active_scene_id = stored.scenes[0].id;
  // A programme the busy machine composes at its rate, so the preview keeps 15 pictures a second.
  stored.settings.output.width = 640;
  stored.settings.output.height = 360;
  stored.settings.output.fps = 30;
  if (!orvex::save_app_state(stored).ok()) return s;

  orvex::test::Probe window(log_path, true, program);
  if (!window.ok() || window.wait_line("loaded", 120s).empty()) return s;
  if (window.eventually("document.getElementById('logs').textContent.includes('Preview: first frame received')",
                        "true", 120s) != "true")
    return s;
  // Counts what reaches the page, and notes when each typed key arrives.
  window.call(
      "window.__benchKeys = []; window.__benchLevels = 0; window.__benchFrames = 0;"
      "const field = document.getElementById('marlowixBotId'); field.value = '';"
      "field.addEventListener('input', () => window.__benchKeys.push(Date.now()));"
      "window.__ORVEX__.event.listen('audio:levels', () => { window.__benchLevels += 1; });"
      "const hook = window.__orvexFrame; window.__orvexFrame = () => { window.__benchFrames += 1; hook(); };"
      "return true");
  std::this_thread::sleep_for(kSettle);
  s.window_draws = window.call("return document.documentElement.classList.contains('native-preview')") == "true";
  // The pictures the window drew itself (a build whose page shows them all has no such count).
  auto drawn = [&]() -> double {
    if (!s.window_draws) return 0;
    window.send("pictures");
    const std::string line = window.wait_line("pictures ", 10s);
    return line.empty() ? 0 : std::stod(line.substr(9));
  };
  const double drawn0 = drawn();
  window.call("window.__benchLevels = 0; window.__benchFrames = 0; return true");
  const auto webkit = webkit_processes(window.pid());
  const double w0 = cpu_of(webkit), u0 = orvex::bench::cpu_seconds_of(window.pid()),
               x0 = orvex::bench::cpu_seconds_of(x_pid);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(kMeasure);
  const double w1 = cpu_of(webkit), u1 = orvex::bench::cpu_seconds_of(window.pid()),
               x1 = orvex::bench::cpu_seconds_of(x_pid);
  const std::string counts = window.call("return [window.__benchLevels, window.__benchFrames].join(' ')");
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double drawn1 = drawn();
  s.webkit_cores = webkit.empty() ? -1 : (w1 - w0) / secs;
  s.window_cores = (u1 - u0) / secs;
  s.x_cores = (x1 - x0) / secs;
  double levels = 0, frames = 0;
  std::sscanf(counts.c_str(), "\"%lf %lf\"", &levels, &frames);
  s.levels_per_s = levels / secs;
  s.preview_per_s = (frames + drawn1 - drawn0) / secs;

  // Keys go to the focused window; the page puts the caret in the field.
  std::string ids;
  orvex::test::run({"xdotool", "search", "--onlyvisible", "--name", "^ORVEX$"}, &ids);
  if (!ids.empty()) orvex::test::run({"xdotool", "windowfocus", "--sync", ids.substr(0, ids.find('\n'))});
  window.call("document.getElementById('marlowixBotId').focus(); return true");
  s.key_ms = type_keys(window);
  window.send("close");
  window.wait_exit();
  return s;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Summary {
  std::string label;
  std::vector<Sample> samples;
  void print() const {
    std::vector<double> webkit, window, x, keys, previews, levels;
    double worst_key = 0;
    for (const auto& s : samples) {
      webkit.push_back(s.webkit_cores);
      window.push_back(s.window_cores);
      x.push_back(s.x_cores);
      previews.push_back(s.preview_per_s);
      levels.push_back(s.levels_per_s);
      keys.insert(keys.end(), s.key_ms.begin(), s.key_ms.end());
      for (double k : s.key_ms) worst_key = std::max(worst_key, k);
    }
    std::sort(keys.begin(), keys.end());
    const double p90 = keys.empty() ? 0 : keys[keys.size() * 9 / 10];
    const bool window_draws = !samples.empty() && samples.front().window_draws;
    std::printf("%-9s web processes %5.1f%% of a core, window process %5.1f%%, X server %5.1f%%; "
                "%4.1f levels/s, %4.1f pictures/s drawn by the %s; key to input event: median %5.1f ms, 90%% %5.1f ms, "
                "worst %6.1f ms (%zu keys)\n",
                label.c_str(), median(webkit) * 100, median(window) * 100, median(x) * 100, median(levels),
                median(previews), window_draws ? "window" : "page", median(keys), p90, worst_key, keys.size());
    for (const auto& s : samples) {
      std::printf("%-9s key waits of a sample, in order (ms):", "");
      for (double k : s.key_ms) std::printf(" %.0f", k);
      std::printf("\n");
    }
  }
  double web() const {
    std::vector<double> v;
    for (const auto& s : samples) v.push_back(s.webkit_cores);
    return median(v);
  }
};

}  // namespace

int main() {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const std::string current = (self.parent_path().parent_path() / "tests" / "test_helper_window_probe").string();
  const char* baseline_env = std::getenv("ORVEX_BENCH_BASELINE_PROBE");
  const std::string baseline = baseline_env != nullptr ? baseline_env : "";

  orvex::test::Xvfb x(1600, 1000);
  orvex::test::PulseServer pulse;
  if (!x.ok() || !pulse.ok()) {
    std::fprintf(stderr, "no private X server or PulseAudio\n");
    return 1;
  }
  orvex::test::TempDir work;
  const fs::path picture = work.path() / "card.png";
  if (orvex::test::run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=1280x720", "-frames:v", "1",
                        picture.string()}) != 0) {
    std::fprintf(stderr, "ffmpeg could not make the picture\n");
    return 1;
  }
  // A tone that rises and falls twice a second, played into the sink whose
  // monitor is the default input while each window runs.
  const fs::path tone = work.path() / "tone.wav";
  if (orvex::test::run({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", tone.string(), "synth", "90", "sine", "1000",
                        "tremolo", "2", "90"}) != 0) {
    std::fprintf(stderr, "sox could not make the tone\n");
    return 1;
  }
  std::vector<Summary> runs;
  if (!baseline.empty()) runs.push_back({"baseline", {}});
  runs.push_back({"current", {}});
  for (int i = 0; i < kSamples; ++i) {
    for (auto& run : runs) {
      const std::string program = run.label == "baseline" ? baseline : current;
      const std::string log = (work.path() / (run.label + std::to_string(i) + ".log")).string();
      const int player = orvex::test::spawn({"paplay", "--device=orvex_test", tone.string()});
      Sample s = run_window(program, picture, log, x.pid());
      if (player > 0) orvex::test::terminate(player);
      if (s.webkit_cores < 0) {
        std::fprintf(stderr, "%s: the window did not come up with its preview; its log:\n%s\n", run.label.c_str(),
                     orvex::test::read_file(log).c_str());
        continue;
      }
      run.samples.push_back(s);
    }
  }
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("studio window 1440 x 900, levels every 33 ms, preview 480 x 270 at 15/s, medians of %d samples of %lld s; "
              "load average %.1f on %ld cores\n",
              kSamples, static_cast<long long>(kMeasure.count()), load[0], sysconf(_SC_NPROCESSORS_ONLN));
  for (const auto& run : runs) run.print();
  if (runs.size() == 2 && runs[1].web() > 0) {
    std::printf("web processes, baseline / current: %.2f\n", runs[0].web() / runs[1].web());
  }
  return 0;
}
