// What the media engine uses of the capture sources, behind one interface so
// that the engine can be run over a back end of a test's own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "media/capture/browser_capture.hpp"
#include "media/capture/capture_handle.hpp"
#include "media/capture/capture_runtime.hpp"
#include "media/capture/capture_target_info.hpp"
#include "media/capture/capture_targets.hpp"
#include "media/capture/capture_readiness_check.hpp"
#include "state/model.hpp"

namespace orvex {

class CaptureServices {
 public:
  virtual ~CaptureServices() = default;
  // A screen, window, game or camera capture for the source.
  virtual Result<CaptureHandle> start_capture_runtime(const SceneSource& source, const CaptureSizeHint& size_hint) = 0;
  // A web-page capture.
  virtual Result<BrowserCaptureStart> start_browser_capture(const std::string& url, std::uint32_t width,
                                                            std::uint32_t height, std::uint32_t fps) = 0;
  // The targets of one kind, as listed to the page; never fails.
  virtual std::vector<CaptureTargetInfo> list_capture_targets(CaptureTargetKind kind) = 0;
  // The picture size of a listed target; 0 x 0 when not known.
  virtual std::pair<std::uint32_t, std::uint32_t> capture_target_size(const std::string& target_id) {
    (void)target_id;
    return {0, 0};
  }
  // The target enumeration and the capture support query behind the readiness check.
  virtual ReadinessSources readiness_sources() = 0;
};

// The machine's own capture back end; it holds no state.
std::shared_ptr<CaptureServices> make_system_capture_services();

}  // namespace orvex
