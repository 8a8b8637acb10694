// A capture of one screen source whose frames the benchmark offers itself:
// the engine's captures, with every source fed through the sender the last
// capture started.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "media/engine/media_engine.hpp"

namespace orvex::bench {

class OfferedCapture final : public CaptureServices {
 public:
  Result<CaptureHandle> start_capture_runtime(const SceneSource&, const CaptureSizeHint&) override {
    auto [tx, rx] = make_frame_channel();
    sender.emplace(std::move(tx));
    return CaptureHandle::without_worker(std::move(rx));
  }
  Result<BrowserCaptureStart> start_browser_capture(const std::string&, std::uint32_t, std::uint32_t,
                                                    std::uint32_t) override {
    return fail("no web pages here");
  }
  std::vector<CaptureTargetInfo> list_capture_targets(CaptureTargetKind) override { return {}; }
  ReadinessSources readiness_sources() override { return ReadinessSources::system(); }

  std::optional<FrameSender> sender;
};

}  // namespace orvex::bench
