/*
 * Finds out whether an encoder works by running a short ffmpeg encode and judging its exit status.
 * EncoderAvailability puts a cache in front of that probe, one instance of it serves the whole
 * process, and encoder_available asks that instance. detect_live_codec knows nothing of the cache:
 * it walks a fixed preference list with whatever check it is given.
 */
#include "media/ffmpeg/encoder_availability.hpp"

#include <fmt/format.h>

#include <array>

#include "base/log.hpp"
#include "media/media_log.hpp"
#include "platform/sys/child_process.hpp"

namespace orvex {

Result<void> test_encode(const std::string& ffmpeg, const std::string& codec, std::chrono::milliseconds limit) {
  // Large enough for every hardware encoder's minimum frame size.
  const std::vector<std::string> args = {"-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi",
                                         "-i", "color=c=black:s=320x240:r=30", "-frames:v", "10", "-an",
                                         "-c:v", codec, "-f", "null", "-"};
  // With all three streams on null no pipe can fill up and stall the child, but a failure is then
  // known only by its exit status.
  auto child = platform::sys::ChildProcess::start(ffmpeg, args, {platform::sys::Stdio::null, platform::sys::Stdio::null, platform::sys::Stdio::null});
  if (!child) return fail(fmt::format("test encode with {} failed: {}", codec, child.message()));
  // Three outcomes: an error from waiting, an empty value when the limit passed, or the exit
  // status. The first two kill the child and then wait, so that it is reaped.
  auto status = child->wait_for(limit);
  if (!status) {
    (void)child->kill();
    (void)child->wait();
    return fail(fmt::format("test encode with {} failed: {}", codec, status.message()));
  }
  if (!status->has_value()) {
    (void)child->kill();
    (void)child->wait();
    return fail(fmt::format("test encode with {} failed: no answer within {} ms", codec, limit.count()));
  }
  if (!(*status)->success()) return fail(fmt::format("test encode with {} failed: {}", codec, (*status)->describe()));
  return success();
}

EncoderAvailability::EncoderAvailability(Probe probe) : probe_(std::move(probe)) {
  if (!probe_)
    probe_ = [](const std::string& ffmpeg, const std::string& codec) {
      auto tried = test_encode(ffmpeg, codec);
      // The cache keeps only a bool, so the reason is logged here or lost.
      if (!tried) log::debug(kMediaLogTarget, tried.message());
      return tried.ok();
    };
}

bool EncoderAvailability::available(const std::string& ffmpeg, const std::string& codec) {
  // Held across the probe: a second caller must not start a second probe.
  std::lock_guard lock(mutex_);
  auto key = std::make_pair(ffmpeg, codec);
  if (auto it = known_.find(key); it != known_.end()) return it->second;
  bool ok = probe_(ffmpeg, codec);
  // A refusal is kept like a success: an encoder that failed once stays unavailable for the life
  // of this object.
  known_.emplace(std::move(key), ok);
  return ok;
}

EncoderAvailability& process_encoder_availability() {
  static EncoderAvailability cache;
  return cache;
}

bool encoder_available(const std::string& ffmpeg, const std::string& codec) {
  return process_encoder_availability().available(ffmpeg, codec);
}

std::string detect_live_codec(const std::function<bool(const std::string& codec)>& available) {
  static constexpr std::array<const char*, 4> kCandidates = {"h264_nvenc", "h264_qsv", "h264_amf", "libx264"};
  for (const char* candidate : kCandidates)
    if (available(candidate)) return candidate;
  // Reached when even libx264 was refused, so the returned name does not prove that the encoder
  // works.
  return "libx264";
}

}  // namespace orvex
