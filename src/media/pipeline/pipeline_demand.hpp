// What a pipeline runs for: a stream, a preview, a recording, any mix of
// them, or nothing (then no ffmpeg runs).
#pragma once

#include <cstdint>

namespace orvex {

enum class PipelinePurpose : std::uint8_t { stream = 1, preview = 2, recording = 4 };

class PipelineDemand {
 public:
  constexpr PipelineDemand() = default;

  constexpr bool has(PipelinePurpose p) const { return (bits_ & bit(p)) != 0; }
  constexpr void add(PipelinePurpose p) { bits_ = static_cast<std::uint8_t>(bits_ | bit(p)); }
  constexpr void remove(PipelinePurpose p) { bits_ = static_cast<std::uint8_t>(bits_ & ~bit(p)); }
  constexpr void set(PipelinePurpose p, bool on) { on ? add(p) : remove(p); }
  // Something wants a running ffmpeg.
  constexpr bool any() const { return bits_ != 0; }

  // The stream publishes; the programme goes to the target.
  constexpr bool live() const { return has(PipelinePurpose::stream); }
  // A preview is attached and no stream runs: the programme is discarded.
  constexpr bool preview_only() const { return has(PipelinePurpose::preview) && !live(); }

  constexpr bool operator==(const PipelineDemand&) const = default;

 private:
  static constexpr std::uint8_t bit(PipelinePurpose p) { return static_cast<std::uint8_t>(p); }
  std::uint8_t bits_ = 0;
};

}  // namespace orvex
