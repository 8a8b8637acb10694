// Web-page sources: a page rendered off screen at a fixed size and rate, each
// picture sent as a CaptureFrame.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "media/capture/capture_frame.hpp"

namespace orvex {

struct BrowserCaptureStart {
  std::shared_ptr<std::atomic<bool>> stop;
  FrameReceiver frames;
};

class BrowserCapture {
 public:
  // "BrowserCapture: URL is empty" for an empty url. The page renderer is not
  // part of this build yet: any other url answers
  // "BrowserCapture: page rendering is not available in this build".
  static Result<BrowserCaptureStart> start(const std::string& url, std::uint32_t width, std::uint32_t height,
                                           std::uint32_t fps);
};

}  // namespace orvex
