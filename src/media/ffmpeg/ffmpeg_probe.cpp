/*
 * Runs ffmpeg with short listing options and reads out of its text which inputs and encoders can
 * be used. A listing only narrows the choice: an encoder is named once the caller's check has
 * accepted it. The full probe and the encoder detection share that search, and neither keeps
 * anything between calls, so each call runs ffmpeg afresh and can block for the time limit of
 * every run plus the checks.
 */
#include "media/ffmpeg/ffmpeg_probe.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "platform/sys/child_process.hpp"
#include "state/json_writer.hpp"
#include "state/record_writing.hpp"

namespace orvex {
namespace {

// Standard output then standard error, each made valid UTF-8; empty when the
// program could not be run to its end.
std::string combined_output(const std::string& ffmpeg, const std::vector<std::string>& args,
                            std::chrono::milliseconds limit) {
  auto ran = platform::sys::run_program(ffmpeg, args, limit);
  if (!ran) return {};
  // Both streams are searched as one text, so it does not matter on which of them ffmpeg prints a
  // listing.
  return utf8::lossy(ran->out) + utf8::lossy(ran->err);
}

std::string encoder_listing(const std::string& ffmpeg, std::chrono::milliseconds limit) {
  return combined_output(ffmpeg, {"-hide_banner", "-encoders"}, limit);
}

}  // namespace

std::optional<std::string> find_hardware_encoder(std::string_view listing, const EncoderCheck& really_encodes) {
  for (std::string_view candidate : kHardwareEncoderCandidates) {
    // The text test comes first because the check can be costly; it runs only for names the
    // listing holds.
    if (listing.find(candidate) == std::string_view::npos) continue;
    std::string name(candidate);
    // The first accepted name ends the search, so the array's order is the preference: with
    // h264_nvenc and h264_qsv listed and the first refused, h264_qsv is tried next.
    if (really_encodes(name)) return name;
  }
  return std::nullopt;
}

bool lists_pipewire_input(std::string_view listing) {
  // Lines read " D  name[,name...]  description", newer builds with a device
  // column (" D d name"): flag tokens first, then the names.
  auto is_flags = [](std::string_view token) { return token.find_first_not_of("DEd.") == std::string_view::npos; };
  std::size_t pos = 0;
  while (pos < listing.size()) {
    std::size_t end = listing.find('\n', pos);
    std::string_view line = listing.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? listing.size() : end + 1;
    bool demuxer = false;
    std::string_view names;
    // For " D  pipewire  text" the token "D" is all flag letters and marks a demuxer; "pipewire"
    // has other letters, so it becomes the names and ends the scan.
    for (std::size_t at = line.find_first_not_of(' '); at != std::string_view::npos; at = line.find_first_not_of(' ', at)) {
      std::size_t stop = std::min(line.find(' ', at), line.size());
      std::string_view token = line.substr(at, stop - at);
      at = stop;
      if (!is_flags(token)) {
        names = token;
        break;
      }
      demuxer = demuxer || token.find('D') != std::string_view::npos;
    }
    // Drops lines that carry no D flag, such as headings and formats that can only be written.
    if (!demuxer) continue;
    // Names are compared whole, so "a,pipewire" matches at its second name and a longer name that
    // merely contains the word does not.
    for (std::size_t from = 0; from <= names.size();) {
      std::size_t comma = names.find(',', from);
      std::string_view name = names.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from);
      if (name == "pipewire") return true;
      // Must leave here after the last name: npos + 1 wraps to 0 and would start the list again.
      if (comma == std::string_view::npos) break;
      from = comma + 1;
    }
  }
  return false;
}

std::string_view encoder_kind(std::string_view encoder) {
  for (std::string_view candidate : kHardwareEncoderCandidates)
    if (encoder == candidate) return "hardware";
  return "software";
}

void write_ffmpeg_status_json(const FfmpegStatus& status, std::string& out) {
  json::CompactWriter w(out);
  schema::write_value(w, status);
}

FfmpegStatus ffmpeg_probe(const std::string& ffmpeg, const EncoderCheck& really_encodes,
                          std::chrono::milliseconds limit) {
  FfmpegStatus status;
  auto version = platform::sys::run_program(ffmpeg, {"-version"}, limit);
  if (!version) return status;
  status.found = true;
  std::string first = utf8::lossy(version->out);
  // A run that succeeds but prints nothing still counts as found, with a placeholder version.
  if (first.empty()) {
    status.version = "unknown";
  } else {
    first = first.substr(0, first.find('\n'));
    if (!first.empty() && first.back() == '\r') first.pop_back();
    status.version = std::move(first);
  }
  std::string formats = combined_output(ffmpeg, {"-formats", "-hide_banner"}, limit);
  status.x11grab = formats.find("x11grab") != std::string::npos;
  status.pipewire = lists_pipewire_input(formats);
  // When no candidate passes, the field keeps its default, the software encoder.
  if (auto hw = find_hardware_encoder(encoder_listing(ffmpeg, limit), really_encodes)) status.hw_encoder = *hw;
  return status;
}

std::string detect_hw_encoder(const std::string& ffmpeg, const EncoderCheck& really_encodes,
                              std::chrono::milliseconds limit) {
  auto found = find_hardware_encoder(encoder_listing(ffmpeg, limit), really_encodes);
  if (!found) return std::string(kSoftwareEncoder);
  log::info(log::kProgramLogTarget, "Hardware encoder detected: {}", *found);
  return *found;
}

}  // namespace orvex
