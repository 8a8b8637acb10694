#include "media/pipeline/preview_jpeg.hpp"

#include <turbojpeg.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace orvex {

PreviewJpegEncoder::PreviewJpegEncoder() : handle_(tjInitCompress()) {}

PreviewJpegEncoder::~PreviewJpegEncoder() {
  if (handle_) tjDestroy(handle_);
}

Result<PreviewJpeg> PreviewJpegEncoder::encode(const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height) {
  if (!handle_) return fail("JPEG encoder unavailable");
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // No flags: sequential Huffman coding with the standard tables, which is baseline.
  int rc = tjCompress2(handle_, rgb, static_cast<int>(width), 0, static_cast<int>(height), TJPF_RGB, &jpeg, &size,
                       TJSAMP_444, kPreviewJpegQuality, 0);
  if (rc != 0) {
    if (jpeg) tjFree(jpeg);
    return fail(tjGetErrorStr2(handle_));
  }
  PreviewJpeg out(jpeg, jpeg + size);
  tjFree(jpeg);
  return out;
}

namespace {

// Reads exactly `size` bytes; false at the end of the stream or on an error.
bool read_exact(int fd, std::uint8_t* buf, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, buf + got, size - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

void preview_jpeg_thread(FrameCounter frame_counter, std::shared_ptr<const PreviewOutlet> preview, std::size_t frame_size,
                         platform::sys::UniqueFd ffmpeg_stdout, RunTurn turn) {
  PreviewJpegEncoder encoder;
  std::vector<std::uint8_t> frame(frame_size);
  while (read_exact(ffmpeg_stdout.get(), frame.data(), frame.size())) {
    if (!turn.deliver()) continue;
    frame_counter->fetch_add(1);
    if (!preview || !preview->attached() || frame_size != kPreviewFrameBytes) continue;
    auto jpeg = encoder.encode(frame.data(), kPreviewWidth, kPreviewHeight);
    // A full or closed channel drops the picture; the reading goes on either way.
    if (jpeg) preview->offer(std::move(*jpeg));
  }
}

}  // namespace orvex
