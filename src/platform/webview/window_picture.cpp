/*
 * Turns JPEG bytes into 32-bit pixels of a wanted size and lays them under the black parts of a
 * page's pixels. Decoding passes its result to scaling when the JPEG's own size differs from the
 * wanted one; scaling wraps both pixel vectors as Cairo surfaces and paints one into the other.
 * The functions share no state. Both producers return rows without padding, which the keying step
 * relies on to find a row.
 */
#include "platform/webview/window_picture.hpp"

#include <cairo.h>
#include <turbojpeg.h>

#include <memory>

namespace orvex::platform::webview {

namespace {

// Bounds the arithmetic below: a row of 16384 pixels is 65536 bytes, so width * 4 fits an int.
constexpr int kLargestSide = 16384;

struct SurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;

// The surface borrows the vector's memory, so the picture must outlive it and the vector must not
// be resized meanwhile.
Surface surface_over(const WindowPicture& picture) {
  // Cairo only reads the pixels of a surface that is a paint's source.
  auto* pixels = const_cast<std::uint32_t*>(picture.pixels.data());
  return Surface(cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(pixels), CAIRO_FORMAT_RGB24,
                                                     picture.width, picture.height, picture.width * 4));
}

bool fits(int width, int height) { return width > 0 && height > 0 && width <= kLargestSide && height <= kLargestSide; }

}  // namespace

Result<WindowPicture> decode_window_picture(const unsigned char* jpeg, std::size_t size, int width, int height) {
  if (!fits(width, height)) return fail("no room for the picture");
  tjhandle tj = tjInitDecompress();
  if (tj == nullptr) return fail("cannot start the JPEG decoder");
  WindowPicture decoded;
  int subsampling = 0, colourspace = 0;
  int ok = tjDecompressHeader3(tj, jpeg, static_cast<unsigned long>(size), &decoded.width, &decoded.height,
                               &subsampling, &colourspace);
  if (ok == 0 && !fits(decoded.width, decoded.height)) ok = -1;
  if (ok == 0) {
    decoded.pixels.resize(static_cast<std::size_t>(decoded.width) * decoded.height);
    // BGRX bytes read as a little-endian word put red in bits 16 to 23, as Cairo's RGB24 does.
    ok = tjDecompress2(tj, jpeg, static_cast<unsigned long>(size), reinterpret_cast<unsigned char*>(decoded.pixels.data()),
                       decoded.width, decoded.width * 4, decoded.height, TJPF_BGRX, TJFLAG_FASTDCT);
  }
  std::string error = ok == 0 ? "" : tjGetErrorStr2(tj);
  tjDestroy(tj);
  if (ok != 0) return fail("the picture is not a JPEG that can be read: " + error);
  if (decoded.width == width && decoded.height == height) return decoded;
  return scale_window_picture(decoded, width, height);
}

Result<WindowPicture> scale_window_picture(const WindowPicture& picture, int width, int height) {
  if (!fits(width, height) || !fits(picture.width, picture.height) ||
      picture.pixels.size() != static_cast<std::size_t>(picture.width) * picture.height) {
    return fail("no room for the picture");
  }
  WindowPicture scaled;
  scaled.width = width;
  scaled.height = height;
  scaled.pixels.resize(static_cast<std::size_t>(width) * height);
  Surface from = surface_over(picture), to = surface_over(scaled);
  cairo_t* cr = cairo_create(to.get());
  // Set before the source, because Cairo fixes a source to the transformation in force when it is
  // set. From 640 to 320 wide the factor is 0.5.
  cairo_scale(cr, static_cast<double>(width) / picture.width, static_cast<double>(height) / picture.height);
  cairo_set_source_surface(cr, from.get(), 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  // Without padding, the filter would mix transparent pixels from beyond the source into the
  // edges.
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_status_t status = cairo_status(cr);
  cairo_destroy(cr);
  cairo_surface_flush(to.get());
  if (status != CAIRO_STATUS_SUCCESS) return fail(std::string("cannot scale the picture: ") + cairo_status_to_string(status));
  return scaled;
}

void key_picture_under_page(const WindowPicture& picture, std::uint32_t* page, std::size_t page_stride_pixels) {
  for (int y = 0; y < picture.height; ++y) {
    const std::uint32_t* from = picture.pixels.data() + static_cast<std::size_t>(y) * picture.width;
    std::uint32_t* row = page + static_cast<std::size_t>(y) * page_stride_pixels;
    for (int x = 0; x < picture.width; ++x) {
      // The top byte is ignored, so 0xff000000 and 0x00000000 both count as black, while
      // 0xff010101 stays the page's.
      if ((row[x] & 0x00ffffffu) == 0) row[x] = from[x];
    }
  }
}

}  // namespace orvex::platform::webview
