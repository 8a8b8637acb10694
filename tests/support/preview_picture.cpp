/*
 * Decompresses a JPEG with TurboJPEG, reading the header first because the size of the pixel
 * buffer comes from it.
 */
#include "support/preview_picture.hpp"

#include <turbojpeg.h>

namespace orvex::test {

Picture decode_jpeg(const std::vector<std::uint8_t>& jpeg) {
  Picture pic;
  tjhandle h = tjInitDecompress();
  int sub = 0, cs = 0;
  if (tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &pic.width, &pic.height, &sub, &cs) == 0) {
    pic.rgb.resize(std::size_t(pic.width) * pic.height * 3);
    // Pitch 0 means rows without padding, which the index in Picture::at() relies on.
    if (tjDecompress2(h, jpeg.data(), jpeg.size(), pic.rgb.data(), pic.width, 0, pic.height, TJPF_RGB, 0) != 0)
      pic = {};
  }
  tjDestroy(h);
  return pic;
}

}  // namespace orvex::test
