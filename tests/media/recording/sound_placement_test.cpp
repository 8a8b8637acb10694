// Where a recording's sound goes in the file: devices that deliver steadily,
// late, in bursts, with a clock of their own or not at all, simulated step by
// step as the writer runs them.
#include "media/recording/sound_placement.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>

namespace orvex {
namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint64_t kStep = kRate / 50;  // the writer's 20 ms
constexpr std::int16_t kSound = 1000;

std::uint64_t frames(double seconds) { return static_cast<std::uint64_t>(std::llround(seconds * kRate)); }
double seconds(std::uint64_t frames) { return static_cast<double>(frames) / kRate; }

// A device: the frames it has delivered in all by `due` frames after the press.
using Device = std::function<std::uint64_t(std::uint64_t due)>;

struct Outcome {
  std::vector<std::int16_t> file;  // interleaved stereo
  std::uint64_t first_sound = 0;   // frame of the first sample of sound
  std::uint64_t longest_hole = 0;  // the longest silence between the first and the last sound
  std::uint64_t after_stop = 0;
  double lowest_ratio = 1, highest_ratio = 1;
};

// Runs the writer's steps until the stop at `stop` s and the close after it,
// as RecordingSound::write does: the stop waits up to 2.5 s for late sound.
Outcome simulate(const Device& device, double stop, bool capturing = true) {
  SoundPlacement placement(kRate);
  Outcome o;
  const std::uint64_t stop_due = frames(stop);
  std::uint64_t delivered = 0;
  for (std::uint64_t now = 0;; now += kStep) {
    const std::uint64_t total = device(now);
    std::vector<std::int16_t> arrived((total - delivered) * 2, kSound);
    delivered = total;
    placement.step(std::min(now, stop_due), arrived, capturing, o.file);
    o.lowest_ratio = std::min(o.lowest_ratio, placement.ratio());
    o.highest_ratio = std::max(o.highest_ratio, placement.ratio());
    if (now >= stop_due && (placement.has_until(stop_due) || !capturing || now > stop_due + frames(2.5))) {
      placement.close(stop_due, o.file);
      break;
    }
  }
  o.after_stop = placement.after_stop();
  const std::size_t n = o.file.size() / 2;
  std::size_t first = n, last = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (o.file[2 * i] != 0) {
      first = std::min(first, i);
      last = i;
    }
  o.first_sound = first;
  std::uint64_t run = 0;
  for (std::size_t i = first; i <= last && i < n; ++i) {
    run = o.file[2 * i] == 0 ? run + 1 : 0;
    o.longest_hole = std::max(o.longest_hole, run);
  }
  return o;
}

// Delivers every `period` s from `from` s on, each delivery late by up to
// `late` s (in order): what the device heard since the press, or with
// `ahead` what it will play next (a writer that sleeps).
Device bursts(double period, double from, double late = 0, bool ahead = false) {
  std::vector<double> lateness;
  std::mt19937 random(7);
  std::uniform_real_distribution<double> spread(0, late);
  for (int i = 0; i < 1000; ++i) lateness.push_back(spread(random));
  return [=](std::uint64_t due) {
    const double t = seconds(due);
    std::uint64_t got = 0;
    for (std::size_t k = 0; k < lateness.size(); ++k) {
      const double at = from + static_cast<double>(k) * period;
      if (at + lateness[k] > t) break;
      got = frames(ahead ? at - from + period : at);
    }
    return got;
  };
}

TEST(SoundPlacement, EverySampleOfASteadyLateOrBurstyDeviceIsWrittenAndTheSoundEndsWithTheStop) {
  struct Case {
    const char* name;
    Device device;
    double stop;
    double lead_from, lead_to;  // where the first sound lies, in seconds
    double after_stop;          // the most of it that lies after the stop
  } cases[] = {
      {"steady in 20 ms steps", [](std::uint64_t due) { return due; }, 10.0, 0.0, 0.03, 0.05},
      {"opened 0.3 s after the press", [](std::uint64_t due) { return due < frames(0.3) ? 0 : due - frames(0.3); },
       10.0, 0.28, 0.33, 0.05},
      {"bursts of 1 s", bursts(1.0, 1.0), 10.5, 0.0, 0.03, 1.0},
      {"bursts of 1 s up to 0.9 s late (a busy machine)", bursts(1.0, 1.0, 0.9), 12.0, 0.0, 0.95, 1.0},
      {"bursts of what plays next", bursts(1.0, 0.5, 0.0, true), 10.0, 0.0, 0.03, 1.0},
      {"2 s ahead at once, as a sine source sends", bursts(2.0, 0.1, 0.0, true), 9.0, 0.0, 0.03, 2.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = simulate(c.device, c.stop);
    EXPECT_EQ(o.file.size(), frames(c.stop) * 2) << "the sound lasts exactly until the stop";
    EXPECT_EQ(o.longest_hole, 0u) << seconds(o.longest_hole) << " s of silence in the sound";
    EXPECT_GE(seconds(o.first_sound), c.lead_from);
    EXPECT_LE(seconds(o.first_sound), c.lead_to);
    EXPECT_LE(seconds(o.after_stop), c.after_stop);
  }
}

TEST(SoundPlacement, ADevicesOwnClockIsFollowedGently) {
  for (double drift : {0.002, -0.002}) {
    SCOPED_TRACE(drift);
    const Outcome o = simulate([drift](std::uint64_t due) { return static_cast<std::uint64_t>(due * (1 + drift)); },
                               120.0);
    EXPECT_EQ(o.file.size(), frames(120.0) * 2);
    EXPECT_EQ(o.longest_hole, 0u);
    // Never more than 4 ms a second, and enough to keep up.
    EXPECT_GE(o.lowest_ratio, 0.996 - 1e-9);
    EXPECT_LE(o.highest_ratio, 1.004 + 1e-9);
    EXPECT_TRUE(drift > 0 ? o.lowest_ratio < 1 : o.highest_ratio > 1);
    EXPECT_LT(seconds(o.after_stop), 0.15) << "a fast device's surplus was taken up on the way";
  }
  // Deliveries far ahead of the clock, on time: nothing to correct.
  const Outcome ahead = simulate(bursts(2.0, 0.1, 0.0, true), 60.0);
  EXPECT_EQ(ahead.lowest_ratio, 1.0);
  EXPECT_EQ(ahead.highest_ratio, 1.0);
}

TEST(SoundPlacement, ADeviceThatFallsSilentIsSilenceAndWhatItSendsAfterIsPlacedAtItsMoment) {
  // Steady for 3 s, nothing from 3 s to 9 s, then steady again.
  auto device = [](std::uint64_t due) {
    if (due < frames(3)) return due;
    if (due < frames(9)) return frames(3);
    return frames(3) + due - frames(9);
  };
  const Outcome o = simulate(device, 14.0);
  ASSERT_EQ(o.file.size(), frames(14.0) * 2);
  std::size_t resumed = 0;
  for (std::size_t i = frames(3.5); i < o.file.size() / 2; ++i)
    if (o.file[2 * i] != 0) {
      resumed = i;
      break;
    }
  EXPECT_NEAR(seconds(resumed), 9.0, 0.05);
  for (std::size_t i = frames(0.05); i < frames(3); ++i) ASSERT_NE(o.file[2 * i], 0) << seconds(i);
  for (std::size_t i = resumed; i < frames(14); ++i) ASSERT_NE(o.file[2 * i], 0) << seconds(i);

  // No device at all: silence, as long as the recording.
  const Outcome none = simulate([](std::uint64_t) { return std::uint64_t{0}; }, 5.0, false);
  EXPECT_EQ(none.file, std::vector<std::int16_t>(frames(5.0) * 2, 0));
}

// Where the sound begins, at the start and again after a silence, it rises
// from nothing to its level over the fade-in and is at its level after it.
TEST(SoundPlacement, SoundPlacedAfreshRisesFromSilence) {
  auto device = [](std::uint64_t due) {
    if (due < frames(3)) return due;
    if (due < frames(9)) return frames(3);
    return frames(3) + due - frames(9);
  };
  const Outcome o = simulate(device, 12.0);
  ASSERT_EQ(o.file.size(), frames(12.0) * 2);
  const std::uint64_t fade = frames(SoundPlacement::Limits{}.fade_in_seconds);
  ASSERT_GT(fade, 0u);
  std::vector<std::size_t> onsets = {o.first_sound};
  for (std::size_t i = frames(3.5); i < o.file.size() / 2; ++i)
    if (o.file[2 * i] != 0) {
      onsets.push_back(i);
      break;
    }
  ASSERT_EQ(onsets.size(), 2u);
  for (std::size_t onset : onsets) {
    SCOPED_TRACE(seconds(onset));
    EXPECT_LT(o.file[2 * onset], kSound / 20) << "a step into the sound";
    for (std::size_t i = onset + 1; i < onset + fade; ++i) ASSERT_GE(o.file[2 * i], o.file[2 * (i - 1)]) << i - onset;
    EXPECT_NEAR(o.file[2 * (onset + fade / 2)], kSound / 2, kSound / 10) << "half way up half way through";
    for (std::size_t i = onset + fade + 2; i < onset + fade + frames(0.5); ++i) ASSERT_EQ(o.file[2 * i], kSound);
  }
}

TEST(SoundStretch, KeepsTheCountAtOneAndStretchesByTheRatio) {
  std::vector<std::int16_t> ramp;
  for (int i = 0; i < 4800; ++i) ramp.insert(ramp.end(), {static_cast<std::int16_t>(i), static_cast<std::int16_t>(-i)});
  {
    SoundStretch stretch;
    std::vector<std::int16_t> out;
    for (int k = 0; k < 10; ++k) stretch.process(std::span(ramp).subspan(k * 960, 960), 1.0, out);
    ASSERT_EQ(out.size(), ramp.size());
    // One frame late, otherwise the same samples.
    EXPECT_EQ(std::vector<std::int16_t>(out.begin() + 2, out.end()), std::vector<std::int16_t>(ramp.begin(), ramp.end() - 2));
  }
  for (double ratio : {1.004, 0.996}) {
    SoundStretch stretch;
    std::vector<std::int16_t> out;
    for (int k = 0; k < 10; ++k) stretch.process(std::span(ramp).subspan(k * 960, 960), ratio, out);
    EXPECT_NEAR(static_cast<double>(out.size() / 2), 4800 * ratio, 1.0) << ratio;
    for (std::size_t i = 2; i < out.size(); i += 2) ASSERT_GE(out[i], out[i - 2]) << "the ramp stays in order";
  }
}

}  // namespace
}  // namespace orvex
