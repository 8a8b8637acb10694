// Reading a NUT stream that an ffmpeg writes to the studio over a connection
// (the composition's encoded programme, the recording's pictures), through
// libavformat. Each read waits on the connection in steps of 200 ms and gives
// up as soon as the owner's stop flag is set, so a stop never waits on ffmpeg.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/result.hpp"

struct AVFormatContext;

namespace orvex {

struct NutInputFree {
  void operator()(AVFormatContext* context) const;
};
using NutInput = std::unique_ptr<AVFormatContext, NutInputFree>;

// The connection a NUT input reads; it must outlive the input.
struct NutConnection {
  int fd = -1;
  const std::atomic<bool>* stopping = nullptr;
};

// Opens the stream once its header has come; the error is libavformat's text.
Result<NutInput> open_nut_input(NutConnection& connection, int buffer_size);

// libavformat's description of one of its error codes.
std::string av_error_text(int code);

}  // namespace orvex
