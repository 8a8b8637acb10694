#include "media/capture/browser_capture.hpp"

#include <stdlib.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/log.hpp"
#include "base/named_thread.hpp"
#include "media/capture/camera_convert.hpp"
#include "media/capture/capture_wait.hpp"
#include "media/capture/devtools_pipe.hpp"
#include "media/media_log.hpp"
#include "media/private_folder.hpp"
#include "media/capture/frame_resize.hpp"
#include "platform/sys/child_process.hpp"
#include "platform/sys/process_group.hpp"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using platform::sys::ChildProcess;
using platform::sys::Stdio;

constexpr std::string_view kLogTarget = kBrowserCaptureLogTarget;
constexpr std::size_t kThreadStack = 2 * 1024 * 1024;
constexpr std::size_t kNameUrlBytes = 40;
// The two host names of the WebRTC streaming service whose pages are live video.
constexpr const char* kWebRtcHosts[] = {"vdo.ninja", "obs.ninja"};
constexpr auto kStopPoll = std::chrono::milliseconds(50);
// A page still loading after this long is shown as it is.
constexpr auto kLoadingShown = std::chrono::seconds(3);

std::atomic<bool> g_no_sandbox_logged{false};

std::string exit_status_text(const platform::sys::ExitStatus& status) {
  if (status.code) {
    const auto code = static_cast<std::uint32_t>(*status.code);
    if (code & 0x80000000u) return fmt::format("exit code: {:#x}", code);
    return fmt::format("exit code: {}", *status.code);
  }
  return fmt::format("signal: {}", status.signal.value_or(0));
}

struct Job {
  std::string url;
  std::uint32_t width = 0, height = 0;
  std::chrono::milliseconds interval{200};
  FrameSender frames;
  CaptureFlags flags;
  std::shared_ptr<std::atomic<bool>> finished;
  std::optional<fs::path> browser;
  std::chrono::milliseconds start_limit{30000};
  std::chrono::milliseconds retry_pause{2000};
  // Private to this capture; removed at the end. A browser killed at once leaves its helper
  // processes behind for a moment, and they may still write into the profile while it goes:
  // the removal tries again for a moment.
  std::shared_ptr<PrivateFolder> folder;
};

std::vector<std::uint8_t> placeholder(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> rgba(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < rgba.size(); i += 4) rgba[i] = 20, rgba[i + 1] = 30, rgba[i + 2] = 60, rgba[i + 3] = 255;
  return rgba;
}

// Sleeps until `until`, looking at the flag every 50 ms, so that a stop never
// waits out a long tick.
void sleep_unless_stopped(Clock::time_point until, const std::atomic<bool>& stop) {
  for (auto now = Clock::now(); now < until && !stop.load(); now = Clock::now())
    std::this_thread::sleep_for(std::min<Clock::duration>(until - now, kStopPoll));
}

// One screencast picture (a JPEG) as RGBA of the capture's size.
Result<std::vector<std::uint8_t>> picture_of(const std::string& base64, const Job& job) {
  auto jpeg = decode_base64(base64);
  if (!jpeg) return fail("the browser sent a picture that is not base64");
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(jpeg->data()), jpeg->size());
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, subsampling = 0, colourspace = 0;
  const bool header = tj && tjDecompressHeader3(tj, bytes.data(), static_cast<unsigned long>(bytes.size()), &w, &h,
                                                &subsampling, &colourspace) == 0;
  if (tj) tjDestroy(tj);
  if (!header) return fail("the browser sent a picture that is not JPEG");
  if (w <= 0 || h <= 0 || std::uint32_t(w) > kBrowserMaxWidth * 2 || std::uint32_t(h) > kBrowserMaxHeight * 2)
    return fail(fmt::format("the picture of {}x{} is too large", w, h));
  auto decoded = decode_jpeg_rgba(bytes);
  if (!decoded) return std::move(decoded).error();
  if (decoded->width == job.width && decoded->height == job.height) return std::move(decoded->rgba);
  std::vector<std::uint8_t> sized(std::size_t{job.width} * job.height * 4);
  TriangleResizer(decoded->width, decoded->height, job.width, job.height, ResizeFilter::lanczos3)
      .resize(decoded->rgba.data(), sized.data());
  return sized;
}

nlohmann::json screencast_params(const Job& job) {
  return {{"format", "jpeg"}, {"quality", 85}, {"maxWidth", job.width}, {"maxHeight", job.height}};
}

enum class RunEnd { stopped, failed };

// One browser for the page, from its start to its end: the page is loaded
// once and its screencast pictures are handed on at the capture's rate, so
// that its animations, timers and scripts run as in a browser. A picture is
// acknowledged when it has been taken, which paces the browser's pictures
// to the capture's rate. `why` tells what ended a failed run.
RunEnd run_browser(const Job& job, bool no_sandbox, bool& failing, std::string& why) {
  platform::sys::StdioSetup stdio{Stdio::null, Stdio::null, Stdio::null, /*pipes_3_and_4=*/true};
  auto child = ChildProcess::start(job.browser->string(),
                                   browser_arguments(job.width, job.height, job.folder->path() / "profile", no_sandbox), stdio,
                                   platform::sys::ProcessGroup::own);
  if (!child) {
    why = "failed to launch browser: " + child.message();
    return RunEnd::failed;
  }
  // The browser and every helper it started end with this run, whatever ends
  // it. The helpers are not the studio's children: their end is looked for in
  // /proc (killed, each is gone within moments even on a busy machine).
  struct EndOnLeave {
    ChildProcess& child;
    ~EndOnLeave() {
      (void)child.kill_group();
      (void)child.wait();
      if (!platform::sys::wait_process_group_gone(child.id(), std::chrono::seconds(2)))
        log::warn(kLogTarget, "BrowserCapture: helpers of the browser {} still run 2 s after it was ended", child.id());
    }
  } end_on_leave{*child};
  DevToolsPipe pipe(child->take_pipe_in(), child->take_pipe_out());
  auto failed = [&](std::string text) {
    if (job.flags.stopped()) return RunEnd::stopped;
    why = std::move(text);
    if (auto status = child->try_wait(); status && *status)
      why += " (browser exited with status " + exit_status_text(**status) + ")";
    return RunEnd::failed;
  };

  // Setting up: find the page the browser opened, attach to it, give it the
  // capture's size and load the address, all within the start limit.
  const auto setup_until = Clock::now() + job.start_limit;
  auto left = [&] {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(setup_until - Clock::now()),
                    std::chrono::milliseconds(1));
  };
  std::string target_id;
  while (target_id.empty()) {
    if (job.flags.stopped()) return RunEnd::stopped;
    if (Clock::now() >= setup_until)
      return failed(fmt::format("the browser was not ready within {} ms", job.start_limit.count()));
    auto targets = pipe.call("Target.getTargets", nlohmann::json::object(), {}, left(), job.flags.stop.get());
    if (!targets) return failed(targets.message());
    for (const auto& info : (*targets)["targetInfos"])
      if (info.value("type", "") == "page") target_id = info.value("targetId", "");
    if (target_id.empty()) std::this_thread::sleep_for(kStopPoll);
  }
  auto attached = pipe.call("Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}}, {}, left(),
                            job.flags.stop.get());
  if (!attached) return failed(attached.message());
  const std::string session = attached->value("sessionId", "");
  for (auto [method, params] :
       {std::pair<const char*, nlohmann::json>{"Emulation.setDeviceMetricsOverride",
                                               {{"width", job.width},
                                                {"height", job.height},
                                                {"deviceScaleFactor", 1},
                                                {"mobile", false}}},
        std::pair<const char*, nlohmann::json>{"Page.enable", nlohmann::json::object()}}) {
    if (auto done = pipe.call(method, params, session, left(), job.flags.stop.get()); !done) return failed(done.message());
  }
  bool casting = false;
  auto cast = [&](bool on) -> Result<void> {
    if (on == casting) return success();
    auto sent = on ? pipe.send("Page.startScreencast", screencast_params(job), session)
                   : pipe.send("Page.stopScreencast", nlohmann::json::object(), session);
    if (!sent) return std::move(sent).error();
    casting = on;
    return success();
  };
  // The screencast starts before the page is loaded: started later, it can
  // miss the page's renderer when the load moves to another process.
  if (auto started = cast(!job.flags.is_paused()); !started) return failed(started.message());
  auto navigated = pipe.call("Page.navigate", {{"url", job.url}}, session, left(), job.flags.stop.get());
  if (!navigated) return failed(navigated.message());
  if (auto error = navigated->value("errorText", ""); !error.empty()) return failed("the page did not load: " + error);
  // Pictures are handed on once the page has loaded (or has been loading
  // for a while): none of the blank page before it.
  const auto committed = Clock::now();
  bool loaded = false;

  std::optional<nlohmann::json> newest;  // the last picture sent, not yet taken
  // The newest picture, which found the channel full. A page sends a picture
  // only when it changes, so it may be the page's last for a long while: it
  // is offered again at each tick until it is taken, and the reader that
  // comes back gets the page as it is, not what waited in the channel.
  std::optional<CaptureFrame> kept_back;
  auto next_tick = Clock::now();
  while (!job.flags.stopped()) {
    // Events until the tick.
    for (auto now = Clock::now(); now < next_tick && !job.flags.stopped(); now = Clock::now()) {
      const auto wait = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - now),
                                 std::chrono::milliseconds(kStopPoll));
      auto event = pipe.next_event(std::max(wait, std::chrono::milliseconds(1)));
      if (!event) return failed(event.message());
      if (!*event) continue;
      const std::string method = (**event).value("method", "");
      if (method == "Page.screencastFrame") {
        newest = std::move(**event);
      } else if (method == "Page.loadEventFired") {
        loaded = true;
      } else if (method == "Inspector.targetCrashed" || method == "Target.targetCrashed") {
        return failed("the page crashed");
      } else if (method == "Target.detachedFromTarget" || method == "Inspector.detached") {
        return failed("the browser let go of the page");
      }
    }
    if (job.flags.stopped()) break;
    if (auto switched = cast(!job.flags.is_paused()); !switched) return failed(switched.message());
    if (kept_back && job.frames.try_send(*kept_back) != OfferResult::full) kept_back.reset();
    if (newest && casting) {
      const nlohmann::json& params = (*newest)["params"];
      if (!loaded && Clock::now() - committed >= kLoadingShown) loaded = true;
      if (loaded && params.contains("data") && params["data"].is_string()) {
        auto rgba = picture_of(params["data"].get_ref<const std::string&>(), job);
        if (rgba) {
          auto data = std::make_shared<const std::vector<std::uint8_t>>(std::move(*rgba));
          CaptureFrame picture{Clock::now(), std::move(data), job.width, job.height, false};
          if (job.frames.try_send(picture) == OfferResult::full) kept_back = std::move(picture);
          else kept_back.reset();
          failing = false;
        } else {
          // A picture that cannot be read is passed over: the last good one stays.
          log::debug(kLogTarget, "BrowserCapture: a page picture was passed over: {}", rgba.message());
        }
      }
      if (auto acked = pipe.send("Page.screencastFrameAck", {{"sessionId", params.value("sessionId", 0)}}, session);
          !acked)
        return failed(acked.message());
      newest.reset();
    }
    next_tick += job.interval;
    if (next_tick < Clock::now()) next_tick = Clock::now() + job.interval;
  }
  return RunEnd::stopped;
}

void run(Job job) {
  for (const char* host : kWebRtcHosts) {
    if (job.url.find(host) == std::string::npos) continue;
    const char* first = kWebRtcHosts[0];
    log::warn(kLogTarget,
              "BrowserCapture: {} uses WebRTC real-time video. Screenshot-based capture will "
              "give ~1-5 fps still frames only. For smooth video, enable {}'s 'Virtual "
              "Camera' output and add it as a Camera source in ORVEX instead.",
              first, first);
    break;
  }
  const bool no_sandbox = browser_needs_no_sandbox(::geteuid());
  if (job.browser && no_sandbox && !g_no_sandbox_logged.exchange(true))
    log::info(kLogTarget, "BrowserCapture: running as root, where the browser starts only without its sandbox "
                          "(--no-sandbox)");
  if (!job.browser || job.width == 0 || job.height == 0) {
    if (!job.browser)
      log::warn(kLogTarget, "BrowserCapture: no Chromium-family browser found (tried Edge/Chrome/Brave). Serving "
                            "dark blue placeholder frames. Install Edge or Chrome to enable real browser source "
                            "capture.");
    while (!job.flags.stopped()) {
      const auto tick_start = Clock::now();
      // Nothing to render at a size of 0.
      std::vector<std::uint8_t> rgba = job.browser ? std::vector<std::uint8_t>() : placeholder(job.width, job.height);
      auto data = std::make_shared<const std::vector<std::uint8_t>>(std::move(rgba));
      (void)job.frames.try_send(CaptureFrame{Clock::now(), std::move(data), job.width, job.height, false});
      sleep_unless_stopped(tick_start + job.interval, *job.flags.stop);
    }
  } else {
    // A failing page keeps its last good picture (nothing is sent), is
    // logged once per streak of failures, and gets a new browser after a pause.
    bool failing = false;
    while (!job.flags.stopped()) {
      std::string why;
      if (run_browser(job, no_sandbox, failing, why) == RunEnd::stopped) break;
      if (!failing)
        log::warn(kLogTarget,
                  "BrowserCapture: the page {} failed ({}); it keeps its last picture and "
                  "is tried again",
                  job.url, why);
      else
        log::debug(kLogTarget, "BrowserCapture: the page {} failed again: {}", job.url, why);
      failing = true;
      sleep_unless_stopped(Clock::now() + job.retry_pause, *job.flags.stop);
    }
  }
  const std::string folder = job.folder->path().string();
  if (auto removed = job.folder->remove(); !removed)
    log::warn(kLogTarget, "BrowserCapture: could not remove {}: {}", folder, removed.message());
  job.finished->store(true);
}


}  // namespace

std::chrono::milliseconds browser_tick_interval(std::uint32_t fps) {
  const std::uint32_t f = fps == 0 ? 1 : fps > 30 ? 30 : fps;
  return std::chrono::milliseconds(1000 / f);
}

std::string browser_thread_name(const std::string& url) {
  std::size_t n = std::min(kNameUrlBytes, url.size());
  while (n > 0 && n < url.size() && (static_cast<unsigned char>(url[n]) & 0xc0) == 0x80) --n;
  return "orvex-browser-" + url.substr(0, n);
}

Result<void> check_browser_url(const std::string& url) {
  if (url.empty()) return fail("BrowserCapture: URL is empty");
  const std::size_t colon = url.find(':');
  std::string scheme = colon == std::string::npos ? std::string() : url.substr(0, colon);
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (scheme != "http" && scheme != "https" && scheme != "file")
    return fail(fmt::format("BrowserCapture: only http, https and file addresses can be shown, not '{}'", url));
  return success();
}

Result<void> check_browser_size(std::uint32_t width, std::uint32_t height) {
  if (width > kBrowserMaxWidth || height > kBrowserMaxHeight)
    return fail(fmt::format("BrowserCapture: a page of {}x{} is larger than the largest size, {}x{}", width, height,
                            kBrowserMaxWidth, kBrowserMaxHeight));
  return success();
}

bool browser_needs_no_sandbox(uid_t effective_uid) { return effective_uid == 0; }

std::vector<std::string> browser_arguments(std::uint32_t width, std::uint32_t height, const fs::path& profile,
                                           bool no_sandbox) {
  std::vector<std::string> args = {"--headless=new"};
  if (no_sandbox) args.push_back("--no-sandbox");
  args.insert(args.end(), {"--disable-gpu", "--disable-dev-shm-usage", "--hide-scrollbars", "--mute-audio",
                           "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
                           "--disable-component-update", "--disable-extensions", "--disable-sync",
                           "--disable-default-apps", "--remote-debugging-pipe",
                           fmt::format("--window-size={},{}", width, height),
                           // A profile of its own: two captures never meet in one browser.
                           "--user-data-dir=" + profile.string(),
                           // The page is loaded over the pipe, never from the command line.
                           "about:blank"});
  return args;
}

std::optional<fs::path> find_browser() {
  std::error_code ec;
  if (fs::exists("/usr/bin/chromium", ec)) return fs::path("/usr/bin/chromium");
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  for (const char* name : {"chromium-browser", "google-chrome"}) {
    std::string_view rest(path);
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      if (dir.empty()) continue;
      fs::path candidate = fs::path(dir) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return std::nullopt;
}

Result<BrowserCaptureStart> BrowserCapture::start(const std::string& url, std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t fps, const BrowserRunSettings& settings) {
  if (auto ok = check_browser_url(url); !ok) return ok.error();
  if (auto ok = check_browser_size(width, height); !ok) return ok.error();
  auto folder = PrivateFolder::make("orvex-browser-");
  if (!folder) return fail("cannot make a folder for the page's pictures: " + folder.message());
  platform::sys::ignore_broken_pipe_signal();  // a browser that dies mid-command must not end the studio
  auto [tx, rx] = make_frame_channel();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto paused = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  Job job;
  job.url = url;
  job.width = width;
  job.height = height;
  job.interval = browser_tick_interval(fps);
  job.frames = std::move(tx);
  job.flags = CaptureFlags{stop, paused};
  job.finished = finished;
  job.browser = settings.browser ? settings.browser : settings.search ? find_browser() : std::nullopt;
  job.start_limit = settings.start_limit;
  job.retry_pause = settings.retry_pause;
  job.folder = std::make_shared<PrivateFolder>(std::move(*folder));
  auto thread =
      NamedThread::spawn(browser_thread_name(url), kThreadStack, [job = std::move(job)]() mutable { run(std::move(job)); });
  if (!thread) return std::move(thread).error();
  BrowserCaptureHandle handle(std::move(stop), std::move(*thread));
  handle.set_flags(std::move(paused), std::move(finished));
  return BrowserCaptureStart{std::move(handle), std::move(rx)};
}

BrowserCaptureHandle::BrowserCaptureHandle(std::shared_ptr<std::atomic<bool>> stop, NamedThread thread)
    : stop_(std::move(stop)), thread_(std::move(thread)) {}

BrowserCaptureHandle& BrowserCaptureHandle::operator=(BrowserCaptureHandle&& other) noexcept {
  if (this == &other) return *this;
  stop();
  stop_ = std::move(other.stop_);
  paused_ = std::move(other.paused_);
  finished_ = std::move(other.finished_);
  thread_ = std::move(other.thread_);
  return *this;
}

void BrowserCaptureHandle::request_stop() {
  if (stop_) stop_->store(true);
}

void BrowserCaptureHandle::stop() {
  request_stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace orvex
