// The captures that run for the engine's sources, by source id: screen,
// window, game and camera captures by their handles, web-page captures by
// theirs. Whatever leaves the set is ended: a replaced or removed handle is
// stopped, waiting for its worker or thread; dropping the set ends every
// capture in it.
//
// Only the captures of the sources a running composition holds take
// pictures: once the held ids are given, every other capture is paused (and
// resumed as soon as it is held again), also one kept later.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "media/capture/browser_capture.hpp"
#include "media/capture/capture_handle.hpp"

namespace orvex {

class SourceCaptures {
 public:
  SourceCaptures() = default;
  ~SourceCaptures();
  SourceCaptures(const SourceCaptures&) = delete;
  SourceCaptures& operator=(const SourceCaptures&) = delete;

  bool has_capture(const std::string& source_id) const { return captures_.count(source_id) > 0; }
  bool has_browser_capture(const std::string& source_id) const { return browser_captures_.count(source_id) > 0; }
  // A capture is kept under the id and its worker has not ended.
  bool capture_runs(const std::string& source_id) const;
  bool browser_capture_runs(const std::string& source_id) const;

  // Pauses every capture whose id is not in `held` and resumes the others.
  void hold_only(std::set<std::string> held);
  // Resumes the captures whose id is in `more`, pausing none: for a
  // composition that starts while the one on air still reads its own.
  void hold_also(const std::set<std::string>& more);

  // Keeps `handle` under the id; a handle kept there before is stopped
  // (waiting for its worker) once the new one is in place.
  void keep_capture(const std::string& source_id, CaptureHandle handle);
  // Keeps the page capture under the id; one kept there before is stopped
  // (its thread joined) once the new one is in place.
  void keep_browser_capture(const std::string& source_id, BrowserCaptureHandle capture);
  // Ends whatever runs under the id: the capture (waiting for its worker)
  // and the page capture (waiting for its thread).
  void end_source(const std::string& source_id);
  // Stops and forgets the page capture kept under the id, if any.
  void end_browser_capture(const std::string& source_id);
  // Ends every page capture side by side and waits for their threads.
  void end_browser_captures();
  // The ids with a running capture, in id order.
  std::vector<std::string> capture_ids() const;
  std::vector<std::string> browser_capture_ids() const;

 private:
  std::map<std::string, CaptureHandle> captures_;
  std::map<std::string, BrowserCaptureHandle> browser_captures_;
  // Nothing is paused until the first hold_only.
  std::optional<std::set<std::string>> held_;
  bool held(const std::string& source_id) const { return !held_ || held_->count(source_id) > 0; }
};

}  // namespace orvex
