/*
 * Keeps screen-like and page captures in two maps by source id and applies one pause rule to both:
 * a capture is paused unless held_ is unset or names its id. The keep methods apply that rule to a
 * new handle before storing it, and the hold methods apply it again to the stored ones when the
 * held ids change. Replacing or ending a single id takes the old handle out of its map first and
 * stops it last. The maps and held_ carry no lock of their own.
 */
#include "media/engine/source_captures.hpp"

#include <utility>

namespace orvex {

SourceCaptures::~SourceCaptures() {
  // Asked first so that the page captures wind down while the next loop waits for the other
  // workers.
  for (auto& [id, capture] : browser_captures_) capture.request_stop();
  for (auto& [id, handle] : captures_) handle.stop();
  end_browser_captures();
}

bool SourceCaptures::capture_runs(const std::string& source_id) const {
  auto it = captures_.find(source_id);
  // A capture that ended by itself stays in the map, so has_capture can be true while this is
  // false.
  return it != captures_.end() && !it->second.ended();
}

bool SourceCaptures::browser_capture_runs(const std::string& source_id) const {
  auto it = browser_captures_.find(source_id);
  return it != browser_captures_.end() && !it->second.ended();
}

void SourceCaptures::hold_only(std::set<std::string> ids) {
  // Set before the loops because held() reads it. An empty set pauses everything, unlike an unset
  // held_, which pauses nothing.
  held_ = std::move(ids);
  for (auto& [id, handle] : captures_) handle.set_paused(!held(id));
  for (auto& [id, capture] : browser_captures_) capture.set_paused(!held(id));
}

void SourceCaptures::hold_also(const std::set<std::string>& more) {
  // Nothing paused yet: every capture is held already.
  if (!held_) return;
  // Remembered as well as resumed, so a capture kept later under one of these ids starts unpaused.
  // With {a} held and {b} added, b resumes, a is untouched and c stays paused.
  held_->insert(more.begin(), more.end());
  for (auto& [id, handle] : captures_)
    if (more.contains(id)) handle.set_paused(false);
  for (auto& [id, capture] : browser_captures_)
    if (more.contains(id)) capture.set_paused(false);
}

void SourceCaptures::keep_capture(const std::string& source_id, CaptureHandle handle) {
  handle.set_paused(!held(source_id));
  auto it = captures_.find(source_id);
  if (it == captures_.end()) {
    captures_.emplace(source_id, std::move(handle));
    return;
  }
  CaptureHandle old = std::exchange(it->second, std::move(handle));
  old.stop();
}

void SourceCaptures::keep_browser_capture(const std::string& source_id, BrowserCaptureHandle capture) {
  capture.set_paused(!held(source_id));
  // For a new id, operator[] first makes an empty handle, so stop() also runs on a
  // default-constructed one.
  BrowserCaptureHandle old = std::exchange(browser_captures_[source_id], std::move(capture));
  old.stop();
}

void SourceCaptures::end_browser_captures() {
  // Asking all before joining one lets the threads end in parallel; the wait is then about the
  // slowest, not the sum.
  for (auto& [id, capture] : browser_captures_) capture.request_stop();
  for (auto& [id, capture] : browser_captures_) capture.stop();
  browser_captures_.clear();
}

void SourceCaptures::end_source(const std::string& source_id) {
  if (auto it = captures_.find(source_id); it != captures_.end()) {
    CaptureHandle handle = std::move(it->second);
    captures_.erase(it);
    handle.stop();
  }
  end_browser_capture(source_id);
}

void SourceCaptures::end_browser_capture(const std::string& source_id) {
  auto it = browser_captures_.find(source_id);
  if (it == browser_captures_.end()) return;
  BrowserCaptureHandle capture = std::move(it->second);
  browser_captures_.erase(it);
  capture.stop();
}

std::vector<std::string> SourceCaptures::capture_ids() const {
  std::vector<std::string> ids;
  for (const auto& [id, handle] : captures_) ids.push_back(id);
  return ids;
}

std::vector<std::string> SourceCaptures::browser_capture_ids() const {
  std::vector<std::string> ids;
  for (const auto& [id, capture] : browser_captures_) ids.push_back(id);
  return ids;
}

}  // namespace orvex
