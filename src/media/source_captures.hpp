// The captures that run for the engine's sources, by source id: screen,
// window, game and camera captures by their handles, web-page captures by
// their stop flags. Whatever leaves the set is ended: a replaced or removed
// handle is stopped, a replaced or removed flag is set; dropping the set ends
// every capture in it.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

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

  // Keeps `handle` under the id; a handle kept there before is stopped
  // (waiting for its worker) once the new one is in place.
  void keep_capture(const std::string& source_id, CaptureHandle handle);
  // Keeps the browser capture's stop flag under the id; a flag kept there
  // before is set, which ends that capture.
  void keep_browser_capture(const std::string& source_id, std::shared_ptr<std::atomic<bool>> stop);
  // Ends whatever runs under the id: the capture (waiting for its worker)
  // and the page capture.
  void end_source(const std::string& source_id);
  // The ids with a running capture, in id order.
  std::vector<std::string> capture_ids() const;
  std::vector<std::string> browser_capture_ids() const;

 private:
  std::map<std::string, CaptureHandle> captures_;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> browser_captures_;
};

}  // namespace orvex
