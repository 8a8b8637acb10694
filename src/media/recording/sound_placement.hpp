// Where a recording's captured sound goes in its file, whose timeline is the
// wall clock from the press.
//
// Every sample the device delivers is written, in order; nothing is left out
// while the recording runs. A device delivers late and in bursts (a source
// that sends a second at a time, a busy machine), so the writer holds what
// comes in a buffer and the file's sound may run up to `gap` behind the
// clock; only a device that delivers nothing for longer than that has its
// silence written, and what it sends afterwards is placed afresh. A device's
// first delivery (at the start, after such a silence, or from a new device)
// is placed where it belongs: the lowest lag seen over its first `settle`
// decides the silence before it, so a burst lands where it was heard rather
// than a burst's length late. A delivery placed afresh rises from silence
// over its first `fade_in`: no step into it, and the sound chain's
// compressor, at rest after the silence, follows the rise instead of letting
// its first milliseconds through above the level it settles to.
//
// The device's clock is not the wall clock: the sound is stretched or
// squeezed by at most `most_correction` (a few milliseconds a second) so that
// its newest samples keep the place against the clock they took over the
// first `window` after a placement; the step is linear interpolation between
// neighbouring sample frames.
//
// Samples are 16-bit stereo sample frames; positions are counted in frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "media/audio/sound_chain.hpp"

namespace orvex {

// Resamples 16-bit stereo by a ratio that may change between calls (output
// frames per input frame), keeping its phase across calls.
class SoundStretch {
 public:
  // Appends the resampled `frames` (interleaved, 2 samples a frame) to `out`.
  void process(std::span<const std::int16_t> frames, double ratio, std::vector<std::int16_t>& out);

 private:
  double position_ = -1.0;  // of the next output frame; -1 is the last frame of the previous call
  std::int16_t last_[2] = {0, 0};
  bool started_ = false;
};

class SoundPlacement {
 public:
  struct Limits {
    double gap_seconds = 2.5;         // the most the sound runs behind the clock before silence is written
    double settle_seconds = 0.2;      // how long a first delivery is watched before it is placed
    double hold_seconds = 0.1;        // how far behind the clock the writing stays, so a stop is never passed
    double most_correction = 0.004;   // the most the sound is stretched or squeezed (4 ms a second)
    double correction_per_second = 0.05;  // correction for each second the sound is off
    double window_seconds = 4.0;      // the newest samples' place is judged over this long
    double fade_in_seconds = audio::kSettleSeconds;  // a delivery placed afresh rises over this long
  };

  SoundPlacement(std::uint32_t rate, Limits limits);
  explicit SoundPlacement(std::uint32_t rate) : SoundPlacement(rate, Limits{}) {}

  // One step of the writer, `due` frames after the press: `arrived` is what
  // the device delivered since the last step (interleaved s16 stereo),
  // `capturing` whether a device is being captured. Appends to `out` what
  // goes into the file now, never reaching past `due`.
  void step(std::uint64_t due, std::span<const std::int16_t> arrived, bool capturing, std::vector<std::int16_t>& out);
  // A new device at `due`: what it delivers from now on is placed afresh.
  void restart(std::uint64_t due);
  // The end at `due_stop`: appends what is still held up to there, then
  // silence so that the sound is exactly `due_stop` frames long. What the
  // device delivered for after the stop is not part of the file.
  void close(std::uint64_t due_stop, std::vector<std::int16_t>& out);

  // Whether everything up to `due_stop` is written or held.
  bool has_until(std::uint64_t due_stop) const;

  std::uint64_t written() const { return written_; }
  std::uint64_t silence() const { return silence_; }
  // Frames delivered but not in the file (after the stop).
  std::uint64_t after_stop() const { return after_stop_; }
  // Frames the correction added (positive) or took away (negative).
  std::int64_t corrected() const { return static_cast<std::int64_t>(stretched_out_) - static_cast<std::int64_t>(stretched_in_); }
  double ratio() const { return ratio_; }

 private:
  std::uint64_t held() const;  // frames placed and not yet written
  void hold_silence(std::uint64_t frames);
  void take(std::span<const std::int16_t> frames);
  void place(std::uint64_t due);
  void judge(std::uint64_t due);
  void write_held(std::uint64_t until, std::vector<std::int16_t>& out);

  std::uint32_t rate_;
  Limits limits_;
  std::uint64_t gap_, settle_, hold_, window_half_, fade_in_;
  std::uint64_t faded_ = 0;  // frames of the fade-in already taken

  bool placing_ = true;
  // While placing: the delivery so far and its lowest lag behind the clock.
  bool delivered_ = false;
  std::uint64_t first_due_ = 0;
  std::int64_t lowest_lag_ = 0;
  std::vector<std::int16_t> first_;

  // Placed and stretched, waiting for its moment.
  std::vector<std::int16_t> held_;
  std::size_t held_from_ = 0;  // frames of held_ already written
  SoundStretch stretch_;
  double ratio_ = 1.0;
  // The newest samples' place against the clock, the most of two halves of the window.
  std::int64_t ahead_now_ = 0, ahead_before_ = 0;
  bool seen_now_ = false, seen_before_ = false;
  std::uint64_t half_from_ = 0;
  // The newest samples' place over the first window after the placement at placed_at_.
  std::uint64_t placed_at_ = 0;
  bool referenced_ = false;
  std::int64_t reference_ = 0;

  std::uint64_t written_ = 0;
  std::uint64_t silence_ = 0;
  std::uint64_t after_stop_ = 0;
  std::uint64_t stretched_in_ = 0, stretched_out_ = 0;
};

}  // namespace orvex
