// What the engine tests share: a capture back end of their own that records
// calls, produces synthetic frames and fails on request.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/named_thread.hpp"
#include "media/engine/capture_services.hpp"
#include "media/engine/media_engine.hpp"
#include "state/model.hpp"
#include "support/eventually.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

namespace orvex::test {

using namespace std::chrono_literals;

// Solid-colour RGBA frames of a fixed size at `fps`, offered without waiting
// (none while paused).
inline CaptureHandle synthetic_capture(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                       std::uint8_t shade = 200,
                                       std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false)) {
  auto [tx, rx] = make_frame_channel();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::size_t{width} * height * 4, shade);
  for (std::size_t i = 3; i < bytes->size(); i += 4) (*bytes)[i] = 255;
  auto sender = std::make_shared<FrameSender>(std::move(tx));
  auto handle = CaptureHandle::start(std::move(rx), {stop, paused}, "synthetic-cap", 0, [sender, stop, paused, bytes, width, height, fps] {
    const auto period = std::chrono::microseconds(1'000'000 / std::max<std::uint32_t>(fps, 1));
    auto next = std::chrono::steady_clock::now();
    while (!stop->load()) {
      CaptureFrame frame{std::chrono::steady_clock::now(), bytes, width, height, false};
      if (!paused->load() && sender->try_send(std::move(frame)) == OfferResult::closed) break;
      next += period;
      std::this_thread::sleep_until(next);
    }
    sender->reset();
  });
  EXPECT_TRUE(handle) << handle.message();
  return std::move(*handle);
}

// A source of `kind` that fills the canvas.
inline SceneSource source_of(std::string id, SourceKind kind, JsonValue config = JsonValue::object()) {
  SceneSource s;
  s.id = id;
  s.name = "name-" + id;
  s.kind = kind;
  s.transform = {0, 0, 1, 1, 0, 1};
  s.config = std::move(config);
  return s;
}

// A state whose one scene, "scene-a", is active and holds `sources`.
inline AppState state_with(std::vector<SceneSource> sources, OutputSettings output = {}) {
  AppState state;
  Scene scene;
  scene.id = "scene-a";
  scene.name = "A";
  scene.sources = std::move(sources);
  state.scenes.push_back(scene);
  state.active_scene_id = "scene-a";
  state.settings.output = output;
  return state;
}

class FakeCaptureServices final : public CaptureServices {
 public:
  Result<CaptureHandle> start_capture_runtime(const SceneSource& source, const CaptureSizeHint& hint) override {
    std::lock_guard lock(mutex);
    started.push_back(source.id);
    hints.push_back(hint);
    configs.push_back(source.config);
    if (failing.count(source.id)) return fail("capture refused by the test");
    if (ending.count(source.id)) {
      // A capture whose worker has ended already (its target went away for good).
      auto [tx, rx] = make_frame_channel();
      return CaptureHandle::without_worker(std::move(rx));
    }
    auto flag = std::make_shared<std::atomic<bool>>(false);
    paused[source.id] = flag;
    return synthetic_capture(frame_width, frame_height, fps, 200, flag);
  }
  Result<BrowserCaptureStart> start_browser_capture(const std::string& url, std::uint32_t width, std::uint32_t height,
                                                    std::uint32_t f) override {
    std::lock_guard lock(mutex);
    browser_calls.push_back({url, width, height, f});
    if (url.empty()) return fail("BrowserCapture: URL is empty");
    auto [tx, rx] = make_frame_channel();
    browser_senders.push_back(std::move(tx));
    return BrowserCaptureStart{BrowserCaptureHandle(std::make_shared<std::atomic<bool>>(false)), std::move(rx)};
  }
  std::vector<CaptureTargetInfo> list_capture_targets(CaptureTargetKind kind) override {
    if (kind == CaptureTargetKind::display) return {{"display:1", "Screen 1", 1920, 1080}};
    return {{"window:7", "Editor", 0, 0}};
  }
  ReadinessSources readiness_sources() override {
    return {[] { return std::vector<grabkit::CaptureTarget>{}; },
            [] { return CaptureSupport(std::vector<std::string>{}); }};
  }

  struct BrowserCall {
    std::string url;
    std::uint32_t width, height, fps;
    bool operator==(const BrowserCall&) const = default;
  };
  std::mutex mutex;
  std::vector<std::string> started;
  std::vector<CaptureSizeHint> hints;
  std::vector<JsonValue> configs;  // the config of each start, as the back end was given it
  std::set<std::string> ending;     // ids whose captures end at once
  // The pause flag of the latest capture of each id.
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> paused;
  bool is_paused(const std::string& id) {
    std::lock_guard lock(mutex);
    return paused.count(id) && paused[id]->load();
  }
  int starts_of(const std::string& id) {
    std::lock_guard lock(mutex);
    return static_cast<int>(std::count(started.begin(), started.end(), id));
  }
  std::vector<BrowserCall> browser_calls;
  std::vector<FrameSender> browser_senders;
  std::set<std::string> failing;
  std::uint32_t frame_width = 320, frame_height = 180, fps = 30;
};

// Once nothing else wants the pipeline, a running recording alone keeps it
// running and fed; stopping the recording then ends the pipeline and the
// recording's ffmpeg finishes its file.
inline void expect_recording_fed_alone_then_finished(MediaEngine& engine) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(engine.pipeline_info().running());
  const std::uint64_t before = engine.recording_status().frames_written;
  EXPECT_TRUE(test::eventually([&] { return engine.recording_status().frames_written > before + 10; }, 10s));
  engine.stop_recording();
  EXPECT_FALSE(engine.pipeline_info().running());
  // The run's reader of the programme has been joined, so its sender is gone.
  EXPECT_EQ(threads_named("orvex-rec-feed"), 0);
  ASSERT_EQ(engine.recording_task()->wait_for(30s), std::future_status::ready);
}

}  // namespace orvex::test
