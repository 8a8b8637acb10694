// Raw pictures, each with its place on a file's timeline, written as NUT to
// a descriptor (the recording ffmpeg's standard input), so that the reading
// ffmpeg takes every picture at its own time: a slow moment is a longer
// picture, not a shorter file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/result.hpp"

namespace orvex {

class TimedPictureWriter {
 public:
  // Writes the stream's header to `fd` (kept open by the caller) at once: a
  // video stream of `width` x `height` yuv420p pictures (the Y plane, then U
  // and V at half the width and height, rounded up) whose places are 1 / `fps` s.
  static Result<TimedPictureWriter> open(int fd, std::uint32_t width, std::uint32_t height, std::uint32_t fps);
  TimedPictureWriter(TimedPictureWriter&&) noexcept;
  TimedPictureWriter& operator=(TimedPictureWriter&&) noexcept;
  ~TimedPictureWriter();

  // One whole picture at `place` (after every earlier place), written out
  // before it returns.
  Result<void> write(const std::uint8_t* picture, std::size_t size, std::uint64_t place);
  // The stream's end; nothing is written after it.
  Result<void> finish();

 private:
  struct State;
  explicit TimedPictureWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace orvex
