// The live preview picture's road to the page: the newest JPEG kept in the
// shared preview slot (SharedState::preview_jpeg), the "orvex-preview" scheme
// answering it, and the forwarder ("orvex-prev-fwd", one owned thread per
// preview run) that takes pictures off the preview channel and calls the page
// hook, window.__orvexFrame, in window "main".
#pragma once

#include <atomic>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/shared_state.hpp"
#include "base/named_thread.hpp"
#include "base/channel.hpp"
#include "platform/webview/scheme_response.hpp"

namespace orvex::app {

using JpegBytes = std::vector<unsigned char>;

// The page's hook, evaluated in window "main" for every new picture.
inline constexpr const char* kPreviewFrameHook = "window.__orvexFrame&&window.__orvexFrame()";

// Every request of the preview scheme, whatever its path: 200, image/jpeg, no-store, the latest picture.
platform::webview::SchemeResponse preview_image_response(PreviewSlot& slot);

// How the forwarder reaches the page of window "main".
class MainPageScripts {
 public:
  enum class Outcome { requested, no_window, failed };
  virtual ~MainPageScripts() = default;
  virtual Outcome evaluate_in_main(const std::string& script) = 0;  // any thread; does not wait
  // Any thread: true when the window draws the pictures itself (it takes
  // this one), so that the page is only told of a preview's first picture.
  virtual bool draw_picture(const JpegBytes& jpeg) {
    (void)jpeg;
    return false;
  }
};

// A MainPageScripts that exists before the window (and without one, in the
// headless runner): the window attaches itself once it stands.
class MainPageRelay final : public MainPageScripts {
 public:
  void attach(std::shared_ptr<MainPageScripts> target) {
    std::lock_guard lock(mutex_);
    target_ = std::move(target);
  }
  Outcome evaluate_in_main(const std::string& script) override {
    std::shared_ptr<MainPageScripts> target;
    {
      std::lock_guard lock(mutex_);
      target = target_;
    }
    return target ? target->evaluate_in_main(script) : Outcome::no_window;
  }
  bool draw_picture(const JpegBytes& jpeg) override {
    std::shared_ptr<MainPageScripts> target;
    {
      std::lock_guard lock(mutex_);
      target = target_;
    }
    return target && target->draw_picture(jpeg);
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<MainPageScripts> target_;
};

// Takes pictures until the channel closes (or `stop` is set, looked at every
// 100 ms); logs the first and the count at the end. Each picture is kept in
// the slot; the page hears of each one, or only of the first when the window
// draws them.
void forward_preview_frames(Receiver<JpegBytes> frames, std::shared_ptr<PreviewSlot> slot,
                            std::shared_ptr<MainPageScripts> page, const std::atomic<bool>* stop = nullptr);

// The preview forwarders of one process, each on a thread of its own: a
// forwarder ends when its channel closes (the preview it follows stopped);
// ended ones are joined at the next start, and the holder's end stops and joins
// the rest.
class PreviewForwarders {
 public:
  PreviewForwarders() = default;
  PreviewForwarders(const PreviewForwarders&) = delete;
  PreviewForwarders& operator=(const PreviewForwarders&) = delete;
  ~PreviewForwarders();

  Result<void> start(Receiver<JpegBytes> frames, std::shared_ptr<PreviewSlot> slot,
                     std::shared_ptr<MainPageScripts> page);
  // Forwarders still running (tests).
  std::size_t running();

 private:
  struct Run {
    NamedThread thread;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void join_ended();

  std::mutex mutex_;
  std::vector<Run> runs_;
};

}  // namespace orvex::app
