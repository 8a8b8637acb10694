// Web-page sources: a headless browser renders the page once per tick into a
// PNG screenshot, which is read back, brought to the configured size and sent
// as an RGBA CaptureFrame. Without a browser, or when a run fails, a dark-blue
// placeholder is sent instead.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "media/capture/capture_frame.hpp"

namespace orvex {

struct BrowserCaptureStart {
  std::shared_ptr<std::atomic<bool>> stop;
  FrameReceiver frames;
  // Ready once the capture's thread has ended (its browser ended, its folder
  // removed). Nobody has to wait for it.
  std::shared_future<void> ended = {};
};

inline constexpr std::uint32_t kBrowserMaxWidth = 7680;
inline constexpr std::uint32_t kBrowserMaxHeight = 4320;
inline constexpr std::uint32_t kBrowserVirtualTimeBudgetMs = 3000;

// How a capture finds and runs its browser; tests put their own in place.
struct BrowserRunSettings {
  // The browser to run; absent: search the machine (find_browser()).
  std::optional<std::filesystem::path> browser;
  bool search = true;  // false with no browser given: run without one
  // The longest one run may take before the browser is ended.
  std::chrono::milliseconds run_limit{kBrowserVirtualTimeBudgetMs + 4000};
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

// The arguments of one run; the address comes after the end-of-options
// marker "--", so no address is taken as a switch.
std::vector<std::string> browser_arguments(const std::string& url, std::uint32_t width, std::uint32_t height,
                                           const std::filesystem::path& screenshot,
                                           const std::filesystem::path& profile, bool no_sandbox);

// /usr/bin/chromium, else chromium-browser or google-chrome on the PATH.
std::optional<std::filesystem::path> find_browser();

}  // namespace orvex
