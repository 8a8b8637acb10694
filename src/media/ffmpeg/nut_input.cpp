/*
 * Lets libavformat demux a NUT stream from a file descriptor through a custom read callback.
 * Opening builds the buffer, the AVIO context and the format context in that order, and each
 * failure frees what exists so far. The callback keeps the address of the caller's connection and
 * looks at its stop flag before every wait, during opening as well as later reads.
 */
#include "media/ffmpeg/nut_input.hpp"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

namespace orvex {
namespace {

constexpr auto kReadStep = std::chrono::milliseconds(200);

int read_connection(void* opaque, std::uint8_t* buffer, int size) {
  auto* connection = static_cast<NutConnection*>(opaque);
  for (;;) {
    if (connection->stopping && connection->stopping->load()) return AVERROR_EXIT;
    pollfd p{connection->fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(kReadStep.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return AVERROR(errno);
    if (ready == 0) continue;
    ssize_t n = ::read(connection->fd, buffer, static_cast<std::size_t>(size));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return AVERROR(errno);
    // A read of zero bytes means the other end has closed, which libavformat expects as its own
    // end code, not as 0.
    if (n == 0) return AVERROR_EOF;
    return static_cast<int>(n);
  }
}

void free_custom_io(AVIOContext*& pb) {
  if (!pb) return;
  // Frees the buffer through the context, since libavformat may have replaced the one first
  // allocated.
  av_freep(&pb->buffer);
  avio_context_free(&pb);
}

}  // namespace

void NutInputFree::operator()(AVFormatContext* context) const {
  // The pointer is taken before closing, which frees the format context but leaves a custom AVIO
  // to its owner.
  AVIOContext* pb = context->pb;
  avformat_close_input(&context);
  free_custom_io(pb);
}

std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

Result<NutInput> open_nut_input(NutConnection& connection, int buffer_size) {
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(static_cast<std::size_t>(buffer_size)));
  if (!buffer) return fail("out of memory");
  AVIOContext* pb = avio_alloc_context(buffer, buffer_size, 0, &connection, &read_connection, nullptr, nullptr);
  if (!pb) {
    // No AVIO context owns the buffer yet, so it is freed directly.
    av_free(buffer);
    return fail("out of memory");
  }
  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) {
    free_custom_io(pb);
    return fail("out of memory");
  }
  raw->pb = pb;
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  // avformat_open_input frees the context on failure, not the custom AVIO.
  if (int rc = avformat_open_input(&raw, nullptr, av_find_input_format("nut"), nullptr); rc < 0) {
    free_custom_io(pb);
    return fail(av_error_text(rc));
  }
  return NutInput(raw);
}

}  // namespace orvex
