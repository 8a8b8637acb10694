// A picture the window draws itself over a rectangle of its page (the live
// preview): decoded and scaled on any thread, drawn on the window thread.
// The page keeps its own layer there: the window shows the picture only where
// the page painted pure black, so the page's boxes, labels and buttons stay
// on top of it.
//
// Why the window draws them: painting a 15-a-second picture in the web view
// cost its web process about half a core. Why over the web view and not under
// it: the web view without compositing paints its background opaque (a
// transparent background shows black). The picture's widget is a
// GtkDrawingArea without a window of its own, in a GtkOverlay over the web
// view, so presses pass through to the page. The page asks at start-up
// through the shell operation "preview:place" (`__ORVEX__.preview.place({x,
// y, width, height})`, the box in window pixels, an empty one: no picture);
// the answer `true` means the host draws, and the page then sets the class
// `native-preview` on its root and tells the host the box on every layout
// change while the preview shows pictures. Any other host answers `false` and
// the page shows the pictures itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/result.hpp"

namespace orvex::platform::webview {

// A rectangle in the window's own pixels; an empty one shows nothing.
struct PictureArea {
  int x = 0, y = 0, width = 0, height = 0;
  bool empty() const { return width <= 0 || height <= 0; }
  bool operator==(const PictureArea&) const = default;
};

// 32-bit pixels, blue green red and an unused byte, rows top to bottom.
struct WindowPicture {
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;
};

// Decodes a JPEG and scales it to width x height (smoothly, the whole
// picture: the rectangle has the picture's own shape).
Result<WindowPicture> decode_window_picture(const unsigned char* jpeg, std::size_t size, int width, int height);
// The same picture at width x height.
Result<WindowPicture> scale_window_picture(const WindowPicture& picture, int width, int height);

// Where `page` (the page's pixels over the rectangle) is pure black, the
// picture's pixel; elsewhere the page's. Both have the same size.
void key_picture_under_page(const WindowPicture& picture, std::uint32_t* page, std::size_t page_stride_pixels);

}  // namespace orvex::platform::webview
