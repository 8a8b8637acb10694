/*
 * Wraps raw yuv420p pictures as packets of a NUT stream and pushes the muxed bytes to a descriptor
 * through a custom FFmpeg I/O context. Opening builds the muxer and sends the header, each picture
 * then becomes one packet timed by its place, and finishing sends the trailer once. All of this
 * works on one heap-allocated State, whose address the I/O context keeps for its callback, so
 * moving the writer leaves that pointer valid. A descriptor error is remembered in State and
 * looked for after each flush, because a flush itself returns nothing.
 */
#include "media/recording/timed_picture_writer.hpp"

#include <unistd.h>

#include <cerrno>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "media/ffmpeg/nut_input.hpp"

namespace orvex {
namespace {

constexpr int kIoBufferBytes = 1 << 16;

// The chroma sides round up, so odd sizes keep their last column and row: 5x3 gives 15 luma bytes
// plus 2 * (3 * 2) = 12, so 27. Widening to size_t first keeps the products from wrapping at 32
// bits.
std::size_t yuv420p_picture_bytes(std::uint32_t width, std::uint32_t height) {
  const std::size_t luma = std::size_t{width} * height;
  return luma + 2 * (std::size_t{(width + 1) / 2} * ((height + 1) / 2));
}

}  // namespace

struct TimedPictureWriter::State {
  int fd = -1;
  std::size_t picture_bytes = 0;
  AVRational place_base{1, 1};
  AVFormatContext* format = nullptr;
  AVIOContext* io = nullptr;
  AVPacket* packet = nullptr;
  int write_errno = 0;  // why the descriptor took no more
  bool finished = false;

  // Detaches pb before the format context goes, then frees the buffer through io->buffer, since
  // FFmpeg may have replaced the one allocated in open(). The descriptor stays open.
  ~State() {
    if (format) {
      format->pb = nullptr;
      avformat_free_context(format);
    }
    if (io) {
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
    av_packet_free(&packet);
  }

  // A pipe may take only part of a block, so this loops until all of it is out. A write of 0 bytes
  // counts as EPIPE, which keeps the loop from spinning.
  static int write_out(void* opaque, std::uint8_t* data, int size) {
    auto* self = static_cast<State*>(opaque);
    int done = 0;
    while (done < size) {
      const ssize_t n = ::write(self->fd, data + done, static_cast<std::size_t>(size - done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        self->write_errno = n < 0 ? errno : EPIPE;
        return AVERROR(self->write_errno);
      }
      done += static_cast<int>(n);
    }
    return size;
  }

  // The saved errno wins over FFmpeg's code; callers pass 0 when only the flush revealed the
  // failure.
  std::string failure(std::string_view what, int code) const {
    if (write_errno != 0) return fmt::format("{}: {}", what, os_error_text(write_errno));
    return fmt::format("{}: {}", what, av_error_text(code));
  }
};

TimedPictureWriter::TimedPictureWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
TimedPictureWriter::TimedPictureWriter(TimedPictureWriter&&) noexcept = default;
TimedPictureWriter& TimedPictureWriter::operator=(TimedPictureWriter&&) noexcept = default;
TimedPictureWriter::~TimedPictureWriter() = default;

Result<TimedPictureWriter> TimedPictureWriter::open(int fd, std::uint32_t width, std::uint32_t height,
                                                    std::uint32_t fps) {
  auto state = std::make_unique<State>();
  state->fd = fd;
  state->picture_bytes = yuv420p_picture_bytes(width, height);
  state->place_base = AVRational{1, static_cast<int>(fps == 0 ? 1 : fps)};
  if (int err = avformat_alloc_output_context2(&state->format, nullptr, "nut", nullptr); err < 0 || !state->format)
    return fail(fmt::format("Picture stream unavailable: {}", av_error_text(err)));
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferBytes));
  if (!buffer) return fail("Picture stream unavailable: out of memory");
  // From here State frees the buffer; if this allocation fails, nobody owns it yet and it is freed
  // by hand.
  state->io = avio_alloc_context(buffer, kIoBufferBytes, 1, state.get(), nullptr, &State::write_out, nullptr);
  if (!state->io) {
    av_free(buffer);
    return fail("Picture stream unavailable: out of memory");
  }
  state->format->pb = state->io;
  state->format->flags |= AVFMT_FLAG_CUSTOM_IO;
  AVStream* stream = avformat_new_stream(state->format, nullptr);
  state->packet = av_packet_alloc();
  if (!stream || !state->packet) return fail("Picture stream unavailable: out of memory");
  stream->time_base = state->place_base;
  stream->avg_frame_rate = stream->r_frame_rate = av_inv_q(state->place_base);
  AVCodecParameters* par = stream->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = AV_CODEC_ID_RAWVIDEO;
  par->format = AV_PIX_FMT_YUV420P;
  par->codec_tag = avcodec_pix_fmt_to_codec_tag(AV_PIX_FMT_YUV420P);
  par->width = static_cast<int>(width);
  par->height = static_cast<int>(height);
  if (int err = avformat_write_header(state->format, nullptr); err < 0)
    return fail(state->failure("Picture stream header not written", err));
  // The header may still sit in the I/O buffer, so it is pushed out now and a dead descriptor
  // shows at opening.
  avio_flush(state->io);
  if (state->write_errno != 0) return fail(state->failure("Picture stream header not written", 0));
  return TimedPictureWriter(std::move(state));
}

Result<void> TimedPictureWriter::write(const std::uint8_t* picture, std::size_t size, std::uint64_t place) {
  State& s = *state_;
  if (s.finished) return fail("Picture stream already finished");
  if (size != s.picture_bytes)
    return fail(fmt::format("Picture of {} bytes where {} were due", size, s.picture_bytes));
  AVStream* stream = s.format->streams[0];
  AVPacket* packet = s.packet;
  av_packet_unref(packet);
  // Not copied: the muxer writes the bytes out before the call returns.
  packet->data = const_cast<std::uint8_t*>(picture);
  packet->size = static_cast<int>(size);
  packet->stream_index = 0;
  // Writing the header may change the stream's time base, so places are converted to the current
  // one: place 45 at 1/30 s becomes 1500 in a base of 1/1000.
  packet->pts = packet->dts = av_rescale_q(static_cast<std::int64_t>(place), s.place_base, stream->time_base);
  packet->duration = av_rescale_q(1, s.place_base, stream->time_base);
  packet->flags |= AV_PKT_FLAG_KEY;
  const int err = av_write_frame(s.format, packet);
  // The packet is reused, so it must not keep pointing at the caller's memory.
  packet->data = nullptr;
  packet->size = 0;
  if (err < 0) return fail(s.failure("Picture not written", err));
  avio_flush(s.io);
  if (s.write_errno != 0) return fail(s.failure("Picture not written", 0));
  return success();
}

Result<void> TimedPictureWriter::finish() {
  State& s = *state_;
  if (s.finished) return success();
  // Set before the trailer is tried, so a second call never writes another one, even after a
  // failure.
  s.finished = true;
  const int err = av_write_trailer(s.format);
  avio_flush(s.io);
  if (err < 0 || s.write_errno != 0) return fail(s.failure("Picture stream end not written", err));
  return success();
}

}  // namespace orvex
