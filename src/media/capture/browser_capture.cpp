#include "media/capture/browser_capture.hpp"

#include <png.h>
#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/log.hpp"
#include "base/named_thread.hpp"
#include "base/os_error.hpp"
#include "media/pipeline/frame_resize.hpp"
#include "platform/sys/child_process.hpp"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using platform::sys::ChildProcess;
using platform::sys::Stdio;

constexpr std::string_view kLogTarget = "orvex::media::browser_capture";
constexpr std::size_t kThreadStack = 2 * 1024 * 1024;
constexpr std::size_t kNameUrlBytes = 40;
// The two host names of the WebRTC streaming service whose pages are live video.
constexpr const char* kWebRtcHosts[] = {"vdo.ninja", "obs.ninja"};
constexpr auto kStopPoll = std::chrono::milliseconds(50);
constexpr auto kTerminateGrace = std::chrono::milliseconds(1000);

std::atomic<bool> g_no_sandbox_logged{false};

struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

Result<Picture> read_png(const fs::path& path) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    std::string why = image.message;
    png_image_free(&image);
    return fail(why);
  }
  if (image.width > kBrowserMaxWidth * 2 || image.height > kBrowserMaxHeight * 2) {
    png_image_free(&image);
    return fail(fmt::format("the picture of {}x{} is too large", image.width, image.height));
  }
  image.format = PNG_FORMAT_RGBA;  // 8 bits a channel, opaque where the file has no alpha
  Picture picture;
  picture.width = image.width;
  picture.height = image.height;
  picture.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, picture.rgba.data(), 0, nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    return fail(why);
  }
  return picture;
}

std::string exit_status_text(const platform::sys::ExitStatus& status) {
  if (status.code) {
    const auto code = static_cast<std::uint32_t>(*status.code);
    if (code & 0x80000000u) return fmt::format("exit code: {:#x}", code);
    return fmt::format("exit code: {}", *status.code);
  }
  return fmt::format("signal: {}", status.signal.value_or(0));
}

// Removes the capture's private folder. A browser killed at once leaves its
// helper processes behind for a moment, and they may still write into the
// profile while it is being removed: try again until the folder is gone.
void remove_private_folder(const fs::path& folder) {
  std::error_code ec;
  for (int attempt = 0; attempt < 40; ++attempt) {
    fs::remove_all(folder, ec);
    if (!fs::exists(folder, ec)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  log::warn(kLogTarget, fmt::format("BrowserCapture: could not remove {}: {}", folder.string(),
                                     ec ? ec.message() : std::string("it keeps being written")));
}

// Ends a browser that overstays: asked first, then killed with its helpers.
void end_browser(ChildProcess& child) {
  (void)child.terminate();
  auto ended = child.wait_for(kTerminateGrace);
  if (!ended || !*ended) {
    (void)child.kill_group();
    (void)child.wait();
  }
  (void)child.kill_group();
}

struct Job {
  std::string url;
  std::uint32_t width = 0, height = 0;
  std::chrono::milliseconds interval{200};
  FrameSender frames;
  std::shared_ptr<std::atomic<bool>> stop;
  std::optional<fs::path> browser;
  std::chrono::milliseconds run_limit{7000};
  fs::path folder;  // private to this capture (0700), removed at the end
};

// One browser run: the screenshot at the capture's size, or why not.
Result<Picture> render_once(const Job& job, bool no_sandbox) {
  const fs::path screenshot = job.folder / "screenshot.png";
  std::error_code ec;
  fs::remove(screenshot, ec);  // a run that writes nothing must not find the last picture
  auto child = ChildProcess::start(job.browser->string(),
                                   browser_arguments(job.url, job.width, job.height, screenshot, job.folder / "profile",
                                                     no_sandbox),
                                   {Stdio::inherit, Stdio::null, Stdio::null}, platform::sys::ProcessGroup::own);
  if (!child) return fail("failed to launch browser: " + child.message());
  const auto deadline = Clock::now() + job.run_limit;
  std::optional<platform::sys::ExitStatus> status;
  while (!status) {
    auto waited = child->wait_for(kStopPoll);
    if (!waited) {
      end_browser(*child);
      return fail("failed to launch browser: " + waited.message());
    }
    status = *waited;
    if (status) break;
    if (job.stop->load()) {
      // Whoever stops the capture waits for this thread: no grace here.
      (void)child->kill_group();
      (void)child->wait();
      return fail("the capture was stopped");
    }
    if (Clock::now() >= deadline) {
      end_browser(*child);
      return fail(fmt::format("browser did not finish within {} ms", job.run_limit.count()));
    }
  }
  (void)child->kill_group();  // a helper that outlives its browser goes with it
  if (!status->success()) return fail("browser exited with status " + exit_status_text(*status));
  auto picture = read_png(screenshot);
  if (!picture) return fail("failed to open screenshot: " + picture.message());
  if (picture->width == job.width && picture->height == job.height) return picture;
  Picture sized{job.width, job.height, std::vector<std::uint8_t>(std::size_t{job.width} * job.height * 4)};
  if (picture->width == 0 || picture->height == 0) return fail("failed to open screenshot: the picture is empty");
  TriangleResizer(picture->width, picture->height, job.width, job.height, ResizeFilter::lanczos3)
      .resize(picture->rgba.data(), sized.rgba.data());
  return sized;
}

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

void run(Job job) {
  for (const char* host : kWebRtcHosts) {
    if (job.url.find(host) == std::string::npos) continue;
    const char* first = kWebRtcHosts[0];
    log::warn(kLogTarget, fmt::format("BrowserCapture: {} uses WebRTC real-time video. Screenshot-based capture will "
                                      "give ~1-5 fps still frames only. For smooth video, enable {}'s 'Virtual "
                                      "Camera' output and add it as a Camera source in ORVEX instead.",
                                      first, first));
    break;
  }
  const bool no_sandbox = browser_needs_no_sandbox(::geteuid());
  if (job.browser && no_sandbox && !g_no_sandbox_logged.exchange(true))
    log::info(kLogTarget, "BrowserCapture: running as root, where the browser starts only without its sandbox "
                          "(--no-sandbox)");
  bool first_tick = true;
  while (!job.stop->load()) {
    const auto tick_start = Clock::now();
    std::vector<std::uint8_t> rgba;
    if (!job.browser) {
      if (first_tick)
        log::warn(kLogTarget, "BrowserCapture: no Chromium-family browser found (tried Edge/Chrome/Brave). Serving "
                              "dark blue placeholder frames. Install Edge or Chrome to enable real browser source "
                              "capture.");
      rgba = placeholder(job.width, job.height);
    } else if (job.width == 0 || job.height == 0) {
      rgba = {};  // nothing to render
    } else {
      auto picture = render_once(job, no_sandbox);
      if (picture) {
        rgba = std::move(picture->rgba);
      } else {
        log::debug(kLogTarget, "BrowserCapture screenshot failed: " + picture.message());
        rgba = placeholder(job.width, job.height);
      }
    }
    first_tick = false;
    if (job.stop->load()) break;
    auto data = std::make_shared<const std::vector<std::uint8_t>>(std::move(rgba));
    (void)job.frames.try_send(CaptureFrame{Clock::now(), std::move(data), job.width, job.height, false});
    sleep_unless_stopped(tick_start + job.interval, *job.stop);
  }
  remove_private_folder(job.folder);
}

Result<fs::path> make_private_folder() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / "orvex-browser-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail("cannot make a folder for the page's pictures: " +
                                                        os_error_text(errno));
  return fs::path(pattern);  // mkdtemp makes it 0700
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

std::vector<std::string> browser_arguments(const std::string& url, std::uint32_t width, std::uint32_t height,
                                           const fs::path& screenshot, const fs::path& profile, bool no_sandbox) {
  std::vector<std::string> args = {"--headless=new"};
  if (no_sandbox) args.push_back("--no-sandbox");
  args.insert(args.end(), {"--disable-gpu", "--disable-software-rasterizer", "--disable-dev-shm-usage",
                           "--hide-scrollbars", fmt::format("--virtual-time-budget={}", kBrowserVirtualTimeBudgetMs),
                           fmt::format("--window-size={},{}", width, height), "--screenshot=" + screenshot.string(),
                           // A profile of its own: runs of two captures never meet in one browser.
                           "--user-data-dir=" + profile.string(), "--", url});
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
  auto folder = make_private_folder();
  if (!folder) return std::move(folder).error();
  auto [tx, rx] = make_frame_channel();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  Job job;
  job.url = url;
  job.width = width;
  job.height = height;
  job.interval = browser_tick_interval(fps);
  job.frames = std::move(tx);
  job.stop = stop;
  job.browser = settings.browser ? settings.browser : settings.search ? find_browser() : std::nullopt;
  job.run_limit = settings.run_limit;
  job.folder = *folder;
  auto thread =
      NamedThread::spawn(browser_thread_name(url), kThreadStack, [job = std::move(job)]() mutable { run(std::move(job)); });
  if (!thread) {
    std::error_code ec;
    fs::remove_all(*folder, ec);
    return std::move(thread).error();
  }
  return BrowserCaptureStart{BrowserCaptureHandle(std::move(stop), std::move(*thread)), std::move(rx)};
}

BrowserCaptureHandle::BrowserCaptureHandle(std::shared_ptr<std::atomic<bool>> stop, NamedThread thread)
    : stop_(std::move(stop)), thread_(std::move(thread)) {}

BrowserCaptureHandle& BrowserCaptureHandle::operator=(BrowserCaptureHandle&& other) noexcept {
  if (this == &other) return *this;
  stop();
  stop_ = std::move(other.stop_);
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
