/*
 * Carries JPEG frames from a channel to the page through a shared slot. The forwarder thread
 * stores a frame and then runs the page's hook, while the response function serves a copy of what
 * the slot holds. The slot is the only state the two sides share.
 */
#include "app/preview_image.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <thread>

#include "base/log.hpp"

namespace orvex::app {

platform::webview::SchemeResponse preview_image_response(PreviewSlot& slot) {
  platform::webview::SchemeResponse response;
  response.body = slot.copy();  // the lock is released before the answer goes out
  response.status = 200;
  response.content_type = "image/jpeg";
  // Keeps the web view from answering a later request with an old frame.
  response.headers.emplace_back("cache-control", "no-store");
  return response;
}

void forward_preview_frames(Receiver<JpegBytes> frames, std::shared_ptr<PreviewSlot> slot,
                            std::shared_ptr<MainPageScripts> page) {
  std::uint64_t count = 0;
  while (true) {
    std::optional<JpegBytes> image = frames.recv();
    if (!image) {
      log::info("orvex", fmt::format("start_preview forwarder: channel closed after {} frames", count));
      return;
    }
    ++count;
    // The size is read here because the next step moves the image away.
    if (count == 1) log::info("orvex", fmt::format("start_preview forwarder: first JPEG frame ({} bytes)", image->size()));
    slot->store(std::move(*image));
    // A failed evaluation is only logged; the loop ends when the channel closes.
    if (page->evaluate_in_main(kPreviewFrameHook) == MainPageScripts::Outcome::failed) {
      log::warn("orvex", fmt::format("start_preview forwarder: eval failed after {} frames", count));
    }
  }
}

// The thread is detached, so it owns its share of the slot and the page.
void start_preview_forwarder(Receiver<JpegBytes> frames, std::shared_ptr<PreviewSlot> slot,
                             std::shared_ptr<MainPageScripts> page) {
  std::thread([frames = std::move(frames), slot = std::move(slot), page = std::move(page)]() mutable {
    pthread_setname_np(pthread_self(), "orvex-prev-fwd");
    forward_preview_frames(std::move(frames), std::move(slot), std::move(page));
  }).detach();
}

}  // namespace orvex::app
