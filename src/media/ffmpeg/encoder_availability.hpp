// Whether this machine can really encode with an ffmpeg video encoder.
//
// ffmpeg's codec list tells what ffmpeg was built with, not what runs here
// (Debian's ffmpeg lists h264_nvenc, which fails at once without the GPU).
// An encoder counts as available only when a short test encode with it
// succeeds; the answer is asked once per process and shared by every caller:
// the live encoder choice, the recording codec choice and the hardware
// encoder report.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace orvex {

inline constexpr std::chrono::milliseconds kTestEncodeLimit{10000};

// Encodes a few frames of a generated picture with `codec` to the null
// output, ending ffmpeg when it takes longer than `limit`. The error reads
// "test encode with <codec> failed: <why>".
Result<void> test_encode(const std::string& ffmpeg, const std::string& codec,
                         std::chrono::milliseconds limit = kTestEncodeLimit);

class EncoderAvailability {
 public:
  using Probe = std::function<bool(const std::string& ffmpeg, const std::string& codec)>;
  // The test encode by default.
  explicit EncoderAvailability(Probe probe = {});

  // The probe's answer for (ffmpeg, codec), asked the first time only. Callers
  // asking at once for the same pair wait for the one probe.
  bool available(const std::string& ffmpeg, const std::string& codec);

 private:
  Probe probe_;
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, bool> known_;
};

// The one cache of the process.
EncoderAvailability& process_encoder_availability();
bool encoder_available(const std::string& ffmpeg, const std::string& codec);

// The live pipeline's codec: the first of "h264_nvenc", "h264_qsv",
// "h264_amf", "libx264" that `available` accepts, else "libx264".
std::string detect_live_codec(const std::function<bool(const std::string& codec)>& available);

}  // namespace orvex
