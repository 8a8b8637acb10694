// What the machine's ffmpeg offers the studio: the runtime diagnostics' probe
// (version, screen-grab and PipeWire inputs, the H.264 encoder the studio
// would use: the best hardware one that runs, else libx264) and
// the encoder detection behind the page's first-run encoder choice.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "state/record_schema.hpp"

namespace orvex {

// Every ffmpeg run of the probe and the detection ends within this time.
inline constexpr std::chrono::milliseconds kFfmpegProbeLimit{10000};

// The hardware encoders looked for, best first; "libx264" is the fallback.
inline constexpr std::array<std::string_view, 4> kHardwareEncoderCandidates = {
    "h264_nvenc", "h264_amf", "h264_videotoolbox", "h264_qsv"};
inline constexpr std::string_view kSoftwareEncoder = "libx264";

// Whether `codec` really encodes (the engine's test encode); the detection
// names only encoders that pass it, since ffmpeg lists what it was built
// with, not what runs here.
using EncoderCheck = std::function<bool(const std::string& codec)>;

// The first candidate named anywhere in `listing` (a plain substring test)
// that `really_encodes` accepts, or nothing.
std::optional<std::string> find_hardware_encoder(std::string_view listing, const EncoderCheck& really_encodes);

// Whether a `-formats` listing holds an input (demuxer) named "pipewire".
bool lists_pipewire_input(std::string_view formats_listing);

struct FfmpegStatus {
  bool found = false;
  std::optional<std::string> version;
  bool x11grab = false;
  bool pipewire = false;
  std::string hw_encoder = std::string(kSoftwareEncoder);
  bool operator==(const FfmpegStatus&) const = default;
};

// "hardware" for one of the hardware candidates, "software" for any other encoder.
std::string_view encoder_kind(std::string_view encoder);

// {"found":..,"version":..,"x11grab":..,"pipewire":..,"hw_encoder":..,"encoder_kind":..}
// ("hw_encoder" is the encoder's name, software or not; "encoder_kind" says which).
void write_ffmpeg_status_json(const FfmpegStatus& status, std::string& out);

// Runs `ffmpeg -version`, `-formats -hide_banner` and `-hide_banner -encoders`
// one after the other (each within `limit`). An ffmpeg whose version run
// cannot be made gives the absent status (found false, "libx264").
FfmpegStatus ffmpeg_probe(const std::string& ffmpeg, const EncoderCheck& really_encodes,
                          std::chrono::milliseconds limit = kFfmpegProbeLimit);

// The encoder detection: runs `<ffmpeg> -hide_banner -encoders` and answers
// the best candidate that really encodes, logging "Hardware encoder detected:
// <name>" (target "orvex"), else "libx264" without a log line.
std::string detect_hw_encoder(const std::string& ffmpeg, const EncoderCheck& really_encodes,
                              std::chrono::milliseconds limit = kFfmpegProbeLimit);

}  // namespace orvex

// The reply table of the record above: its keys in declaration order, written by
// state/record_writing.hpp.
namespace orvex::schema {

template <>
struct RecordTable<FfmpegStatus> {
  static constexpr auto value = record<FfmpegStatus>(
      "struct FfmpegStatus",
      member("found", &FfmpegStatus::found),
      member("version", &FfmpegStatus::version),
      member("x11grab", &FfmpegStatus::x11grab),
      member("pipewire", &FfmpegStatus::pipewire),
      member("hw_encoder", &FfmpegStatus::hw_encoder),
      computed<FfmpegStatus>("encoder_kind", [](const FfmpegStatus& s) { return encoder_kind(s.hw_encoder); }));
};

}  // namespace orvex::schema
