/*
 * Two maps hold the captures, and each kind ends differently: a handle is stopped by a call, a
 * page capture by setting the atomic flag it shares. One id may stand in both maps, because each
 * keep method touches just its own, while ending a source clears both. The maps have no lock, so
 * callers must keep calls from overlapping.
 */
#include "media/source_captures.hpp"

#include <utility>

namespace orvex {

SourceCaptures::~SourceCaptures() {
  // Flags go first, so page captures can wind down while the handles are being stopped.
  for (auto& [id, flag] : browser_captures_) flag->store(true);
  for (auto& [id, handle] : captures_) handle.stop();
}

void SourceCaptures::keep_capture(const std::string& source_id, CaptureHandle handle) {
  auto it = captures_.find(source_id);
  if (it == captures_.end()) {
    captures_.emplace(source_id, std::move(handle));
    return;
  }
  CaptureHandle old = std::exchange(it->second, std::move(handle));
  old.stop();
}

void SourceCaptures::keep_browser_capture(const std::string& source_id, std::shared_ptr<std::atomic<bool>> stop) {
  auto& slot = browser_captures_[source_id];
  if (slot) slot->store(true);
  slot = std::move(stop);
}

void SourceCaptures::end_source(const std::string& source_id) {
  if (auto it = captures_.find(source_id); it != captures_.end()) {
    // Moved out and erased first, so the id is already free while the stop waits.
    CaptureHandle handle = std::move(it->second);
    captures_.erase(it);
    handle.stop();
  }
  if (auto it = browser_captures_.find(source_id); it != browser_captures_.end()) {
    it->second->store(true);
    browser_captures_.erase(it);
  }
}

std::vector<std::string> SourceCaptures::capture_ids() const {
  std::vector<std::string> ids;
  for (const auto& [id, handle] : captures_) ids.push_back(id);
  return ids;
}

std::vector<std::string> SourceCaptures::browser_capture_ids() const {
  std::vector<std::string> ids;
  for (const auto& [id, flag] : browser_captures_) ids.push_back(id);
  return ids;
}

}  // namespace orvex
