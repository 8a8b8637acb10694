// The preview reader: takes ffmpeg's raw 480 x 270 RGB pictures from its
// standard output, counts them and offers each as a JPEG image to the page.
//
// The thread is "orvex-preview". Each picture is offered to whatever sender
// the pipeline's PreviewOutlet holds at the moment, so a preview joins a run
// that has the preview's branch without a new ffmpeg: a live run always has
// it, its pictures dropped unread while nobody looks, so opening and closing
// a preview during a stream restarts nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/result.hpp"
#include "media/pipeline/preview_channel.hpp"
#include "media/pipeline/run_turns.hpp"
#include "platform/sys/unique_fd.hpp"

namespace orvex {

using FrameCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// Baseline JPEG with a JFIF header, 4:4:4, the standard tables at quality 80.
class PreviewJpegEncoder {
 public:
  PreviewJpegEncoder();
  ~PreviewJpegEncoder();
  PreviewJpegEncoder(const PreviewJpegEncoder&) = delete;
  PreviewJpegEncoder& operator=(const PreviewJpegEncoder&) = delete;

  // `rgb` holds width x height x 3 bytes.
  Result<PreviewJpeg> encode(const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height);

 private:
  void* handle_;
};

inline constexpr int kPreviewJpegQuality = 80;

// The thread body; ends when ffmpeg's output ends or cannot be read.
// Pictures go to whatever sender `preview` holds at the moment (none: only
// counted); those of a run not on turn are read and left out.
void preview_jpeg_thread(FrameCounter frame_counter, std::shared_ptr<const PreviewOutlet> preview, std::size_t frame_size,
                         platform::sys::UniqueFd ffmpeg_stdout, RunTurn turn);

}  // namespace orvex
