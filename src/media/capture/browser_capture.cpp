#include "media/capture/browser_capture.hpp"

namespace orvex {

Result<BrowserCaptureStart> BrowserCapture::start(const std::string& url, std::uint32_t, std::uint32_t,
                                                   std::uint32_t) {
  if (url.empty()) return fail("BrowserCapture: URL is empty");
  return fail("BrowserCapture: page rendering is not available in this build");
}

}  // namespace orvex
