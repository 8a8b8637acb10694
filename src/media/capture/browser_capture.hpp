// Web-page sources: one headless browser per source stays open on the page,
// driven over its DevTools pipe; the page's screencast pictures (JPEG) are
// brought to the configured size and sent as RGBA CaptureFrames at the
// source's rate, so that the page's animations, timers and scripts run as in
// a browser. A page sends a picture only when it changes, so the newest
// picture, when it finds the channel full (nobody read it for a while), is
// offered again at each tick until it is taken: whoever reads next gets the
// page as it is. A page that fails sends nothing (the feeder keeps its last good
// picture) and gets a new browser after a pause. Without a browser a
// dark-blue placeholder is sent instead.
//
// Each capture is a 2 MiB thread "orvex-browser-<url prefix>", owned by the
// BrowserCaptureHandle it hands out; stop (also on drop or assignment) sets
// the flag and joins the thread, which looks at it every 50 ms, also inside a
// command that waits for its answer, kills the browser's process group, waits
// (at most 2 s) until no process of the group runs, and removes its private
// 0700 profile folder before it ends. The browser is
// /usr/bin/chromium, else chromium-browser or google-chrome on the PATH, run
// in a process group of its own, with "--no-sandbox" only as root.
// devtools_pipe speaks the DevTools protocol over its descriptors 3 and 4
// (NUL-ended JSON, at most 64 MiB a message): the address is loaded with
// Page.navigate, never put on the command line, and each screencast picture
// is acknowledged at the source's tick, which paces the browser to the
// source's rate. Pictures are handed on once the page has loaded (or after
// 3 s of loading), scaled with Lanczos3. A failing page (browser gone, not
// ready within 30 s, a load error, a crash) is logged at warn once per streak
// and gets a new browser after 2 s; paused, the screencast is stopped.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/named_thread.hpp"
#include "base/result.hpp"
#include "media/capture/capture_frame.hpp"

namespace orvex {

// A running page capture: its stop flag and the capture's thread, which the
// handle owns. Stopping sets the flag and joins the thread; the thread ends
// its browser and every process of the browser's group at once (within one
// 50 ms look at the flag), sees them gone, removes its private folder and
// ends. Dropping the
// handle, or assigning over it, stops it.
class BrowserCaptureHandle {
 public:
  BrowserCaptureHandle() = default;
  // `thread` reads `stop`; without one (a capture of a test's own) stopping
  // only sets the flag.
  explicit BrowserCaptureHandle(std::shared_ptr<std::atomic<bool>> stop, NamedThread thread = {});
  BrowserCaptureHandle(BrowserCaptureHandle&&) noexcept = default;
  BrowserCaptureHandle& operator=(BrowserCaptureHandle&& other) noexcept;
  BrowserCaptureHandle(const BrowserCaptureHandle&) = delete;
  BrowserCaptureHandle& operator=(const BrowserCaptureHandle&) = delete;
  ~BrowserCaptureHandle() { stop(); }

  // Sets the flag without waiting, so that several captures end side by
  // side; stop() then waits for each.
  void request_stop();
  // Sets the flag and joins the thread; a second call returns at once.
  void stop();

  const std::shared_ptr<std::atomic<bool>>& stop_flag() const { return stop_; }

  // A paused page keeps its browser but takes no pictures.
  void set_paused(bool paused) {
    if (paused_) paused_->store(paused);
  }
  bool paused() const { return paused_ && paused_->load(); }
  // The capture's thread has ended by itself (or was stopped).
  bool ended() const { return !stop_ || (finished_ && finished_->load()); }
  // The flags the capture's thread reads: paused, and finished (set by the thread as it ends).
  void set_flags(std::shared_ptr<std::atomic<bool>> paused, std::shared_ptr<std::atomic<bool>> finished) {
    paused_ = std::move(paused);
    finished_ = std::move(finished);
  }

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<std::atomic<bool>> paused_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> finished_;
  NamedThread thread_;
};

struct BrowserCaptureStart {
  BrowserCaptureHandle capture;
  FrameReceiver frames;
};

inline constexpr std::uint32_t kBrowserMaxWidth = 7680;
inline constexpr std::uint32_t kBrowserMaxHeight = 4320;

// How a capture finds and runs its browser; tests put their own in place.
struct BrowserRunSettings {
  // The browser to run; absent: search the machine (find_browser()).
  std::optional<std::filesystem::path> browser;
  bool search = true;  // false with no browser given: run without one
  // The longest the browser may take to start and load the page before it
  // counts as failed (a busy machine needs several seconds to start one).
  std::chrono::milliseconds start_limit{30000};
  // The pause after a failed browser before the next one is started.
  std::chrono::milliseconds retry_pause{2000};
};

class BrowserCapture {
 public:
  // Fails with "BrowserCapture: URL is empty", for an address that is not
  // http, https or file, for a size above 7680 x 4320, or with the system's
  // text when the thread cannot start.
  static Result<BrowserCaptureStart> start(const std::string& url, std::uint32_t width, std::uint32_t height,
                                           std::uint32_t fps, const BrowserRunSettings& settings = {});
};

// 1000 / fps milliseconds, fps taken as 1 when 0 and as 30 above 30.
std::chrono::milliseconds browser_tick_interval(std::uint32_t fps);

// "orvex-browser-" and the longest leading part of the url of at most 40
// bytes that ends on a character boundary.
std::string browser_thread_name(const std::string& url);

// Only http, https and file addresses are shown (the scheme's letters in any case).
Result<void> check_browser_url(const std::string& url);
Result<void> check_browser_size(std::uint32_t width, std::uint32_t height);

// The browser refuses to start as root with its sandbox on; elsewhere the
// sandbox stays.
bool browser_needs_no_sandbox(uid_t effective_uid);

// The browser's arguments. The address is not among them: it is loaded over
// the DevTools pipe, so no address is ever taken as a switch.
std::vector<std::string> browser_arguments(std::uint32_t width, std::uint32_t height,
                                           const std::filesystem::path& profile, bool no_sandbox);

// /usr/bin/chromium, else chromium-browser or google-chrome on the PATH.
std::optional<std::filesystem::path> find_browser();

}  // namespace orvex
