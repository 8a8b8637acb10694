// ffmpeg's "-progress" output: blocks of key=value lines, each block closed by
// "progress=continue" or, at the end, "progress=end".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/stream_status.hpp"

namespace orvex {

struct FfmpegProgress {
  std::uint64_t frame = 0;
  std::optional<double> fps;
  std::optional<double> bitrate_kbps;  // "bitrate=6012.3kbits/s"; absent for "N/A"
  std::optional<std::uint64_t> total_size;  // bytes
  std::optional<std::int64_t> out_time_us;
  std::uint64_t dup_frames = 0;
  std::uint64_t drop_frames = 0;
  std::optional<double> speed;  // "1.01x"
  bool ended = false;           // "progress=end"
  bool operator==(const FfmpegProgress&) const = default;
};

// Reads the output as it arrives, in pieces of any size. Unknown keys and
// values that do not read as numbers are passed over; each block keeps the
// values of the block before for keys it does not repeat.
class FfmpegProgressParser {
 public:
  // The blocks completed by `bytes`, in order.
  std::vector<FfmpegProgress> feed(std::string_view bytes);

 private:
  void take_line(std::string_view line, std::vector<FfmpegProgress>& done);
  std::string partial_;
  FfmpegProgress current_;
};

// Copies the counters of one block into the stream's statistics.
void apply_progress(const FfmpegProgress& progress, StreamStats& stats);

}  // namespace orvex
