/*
 * Carries JPEG pictures from a channel to the page: a loop stores each one in the shared slot and
 * runs the page's hook, and the scheme answer copies the slot. Each run has its own thread and two
 * flags, one that asks it to stop and one it sets as it ends. The mutex guards the list of runs
 * and is released before a join, so waiting for a thread does not hold up other callers.
 */
#include "app/shell/preview_image.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "base/log.hpp"

namespace orvex::app {

platform::webview::SchemeResponse preview_image_response(PreviewSlot& slot) {
  platform::webview::SchemeResponse response;
  response.body = slot.copy();  // the lock is released before the answer goes out
  response.status = 200;
  response.content_type = "image/jpeg";
  response.headers.emplace_back("cache-control", "no-store");
  return response;
}

void forward_preview_frames(Receiver<JpegBytes> frames, std::shared_ptr<PreviewSlot> slot,
                            std::shared_ptr<MainPageScripts> page, const std::atomic<bool>* stop) {
  std::uint64_t count = 0;
  while (true) {
    std::optional<JpegBytes> image;
    if (stop == nullptr) {
      image = frames.recv();
    } else {
      // The wait is bounded so that the stop flag gets looked at while no pictures come.
      Received<JpegBytes> next = frames.recv_timeout(std::chrono::milliseconds(100));
      if (next.status == RecvStatus::timeout) {
        if (stop->load()) return;
        continue;
      }
      image = std::move(next.value);
    }
    if (!image) {
      log::info(log::kProgramLogTarget, "start_preview forwarder: channel closed after {} frames", count);
      return;
    }
    ++count;
    if (count == 1)
      log::info(log::kProgramLogTarget, "start_preview forwarder: first JPEG frame ({} bytes)", image->size());
    // Drawing comes before the store, which moves the picture away; the store comes before the
    // hook, so that a page asking at once finds this picture.
    const bool drawn = page->draw_picture(*image);
    slot->store(std::move(*image));
    if (drawn && count > 1) continue;
    // No window passes without a log line, and a failed call does not end the loop: the slot still
    // gets the pictures that follow.
    if (page->evaluate_in_main(kPreviewFrameHook) == MainPageScripts::Outcome::failed) {
      log::warn(log::kProgramLogTarget, "start_preview forwarder: eval failed after {} frames", count);
    }
  }
}

PreviewForwarders::~PreviewForwarders() {
  std::vector<Run> runs;
  {
    std::lock_guard lock(mutex_);
    runs = std::move(runs_);
  }
  // Every flag is set before the first join, so idle threads end side by side: three take about
  // 100 ms together, not up to 300.
  for (Run& run : runs) run.stop->store(true);
  for (Run& run : runs) run.thread.join();
}

void PreviewForwarders::join_ended() {
  std::vector<Run> ended;
  {
    std::lock_guard lock(mutex_);
    auto split = std::stable_partition(runs_.begin(), runs_.end(), [](const Run& r) { return !r.done->load(); });
    std::move(split, runs_.end(), std::back_inserter(ended));
    runs_.erase(split, runs_.end());
  }
  for (Run& run : ended) run.thread.join();
}

Result<void> PreviewForwarders::start(Receiver<JpegBytes> frames, std::shared_ptr<PreviewSlot> slot,
                                      std::shared_ptr<MainPageScripts> page) {
  join_ended();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  // A thread body must be copyable: the receiver travels behind a shared pointer.
  auto receiver = std::make_shared<Receiver<JpegBytes>>(std::move(frames));
  auto thread = NamedThread::spawn(
      "orvex-prev-fwd", 0, [receiver, slot = std::move(slot), page = std::move(page), stop, done]() mutable {
        forward_preview_frames(std::move(*receiver), std::move(slot), std::move(page), stop.get());
        done->store(true);
      });
  // On failure no entry is added, so the list holds only runs with a thread to join.
  if (!thread) return std::move(thread).error();
  std::lock_guard lock(mutex_);
  runs_.push_back(Run{std::move(*thread), std::move(stop), std::move(done)});
  return success();
}

std::size_t PreviewForwarders::running() {
  join_ended();
  std::lock_guard lock(mutex_);
  return runs_.size();
}

}  // namespace orvex::app
