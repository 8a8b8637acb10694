// Capture items (a monitor or a window) and the grabber that copies their
// current pictures out of the X server.
//
// A monitor is grabbed from the root window's area of that monitor; a window
// from its Composite pixmap, so windows that lie on top of it do not show.
// Both grabs go through one MIT-SHM image per grabber. A monitor's place is
// kept between grabs and asked of RandR again after a screen, CRTC or output
// change event, a failed grab, and every 500 ms (the server announces no
// monitor that a client sets or deletes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/result.hpp"

namespace orvex::platform::x11 {

enum class CaptureItemKind { monitor, window };

struct CaptureItem {
  CaptureItemKind kind = CaptureItemKind::monitor;
  std::uint64_t handle = 0;  // monitor handle (monitors.hpp) or window XID
  std::int32_t width = 0;    // the item's size when it was made
  std::int32_t height = 0;
};

// Make an item for a monitor or a window that exists now; the error text tells
// why not (the server's own text for a bad window).
Result<CaptureItem> create_item_for_monitor(std::uint64_t handle);
Result<CaptureItem> create_item_for_window(std::uint64_t handle);

enum class PixelLayout {
  bgra,  // B, G, R, A
  bgrx,  // B, G, R and a byte to ignore: the drawable has no alpha
};

// One picture, owned by the grabber and valid until its next grab.
struct Picture {
  const std::uint8_t* data = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t row_pitch = 0;  // bytes from one row to the next
  PixelLayout layout = PixelLayout::bgrx;
};

struct GrabOptions {
  bool show_cursor = true;  // draw the pointer (XFixes) into the picture
};

enum class GrabStatus {
  picture,  // `picture` holds the item's current content
  none,     // nothing to grab just now (the window is unmapped)
  closed,   // the window was destroyed or the monitor removed: for good
};

struct Grab {
  GrabStatus status = GrabStatus::none;
  Picture picture;
};

// Used by one thread at a time; owns its own X connection.
class FrameGrabber {
 public:
  static Result<std::unique_ptr<FrameGrabber>> open(const CaptureItem& item, const GrabOptions& options);
  ~FrameGrabber();
  FrameGrabber(const FrameGrabber&) = delete;
  FrameGrabber& operator=(const FrameGrabber&) = delete;

  // Grabs the item's current content. Once closed, every later grab is closed.
  // An error is a failure of the grab itself (for instance shared memory).
  Result<Grab> grab();

  struct Impl;

 private:
  explicit FrameGrabber(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvex::platform::x11
