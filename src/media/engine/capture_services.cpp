/*
 * Forwards the CaptureServices calls to the capture code's own functions, passing arguments and
 * results through unchanged.
 */
#include "media/engine/capture_services.hpp"

namespace orvex {
namespace {

class SystemCaptureServices final : public CaptureServices {
 public:
  Result<CaptureHandle> start_capture_runtime(const SceneSource& source, const CaptureSizeHint& size_hint) override {
    // The `orvex::` prefix is needed: the bare name would find this member first and call itself
    // without end.
    return orvex::start_capture_runtime(source, size_hint);
  }
  Result<BrowserCaptureStart> start_browser_capture(const std::string& url, std::uint32_t width, std::uint32_t height,
                                                    std::uint32_t fps) override {
    return BrowserCapture::start(url, width, height, fps);
  }
  std::vector<CaptureTargetInfo> list_capture_targets(CaptureTargetKind kind) override {
    return orvex::list_capture_targets(kind);
  }
  std::pair<std::uint32_t, std::uint32_t> capture_target_size(const std::string& target_id) override {
    return orvex::capture_target_size(target_id);
  }
  ReadinessSources readiness_sources() override { return ReadinessSources::system(); }
};

}  // namespace

// The class has no fields, so separate instances behave alike and nothing needs setting up before
// the first call.
std::shared_ptr<CaptureServices> make_system_capture_services() { return std::make_shared<SystemCaptureServices>(); }

}  // namespace orvex
