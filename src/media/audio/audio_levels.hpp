// The level figures of one audio meter and the arithmetic that turns a buffer
// of samples into them. Levels are whole hundredths of a dBFS, from -6000
// (silence, -60.00 dBFS) to 0 (full scale).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/pulse/sample_format.hpp"

namespace orvex::audio {

inline constexpr std::int32_t kSilenceLevel = -6000;

// Shared by a meter and its data callback; every access is a whole relaxed
// load or store, so no other data is published through these fields.
struct AudioLevels {
  std::atomic<std::int32_t> rms{kSilenceLevel};
  std::atomic<std::int32_t> peak{kSilenceLevel};

  // Lowers `peak` to `value` unless it already holds less (the level emitter's decay).
  void lower_peak_to(std::int32_t value) {
    std::int32_t current = peak.load(std::memory_order_relaxed);
    while (value < current &&
           !peak.compare_exchange_weak(current, value, std::memory_order_relaxed, std::memory_order_relaxed)) {
    }
  }
};

// Only I16, I32, U16, F32 and F64 samples can be metered.
bool meterable(platform::pulse::SampleFormat format);

// L(v): -6000 below 1e-10, else 20 * log10(v) clamped to [-60, 0] dB, in
// hundredths truncated toward zero (a not-a-number level gives 0).
std::int32_t level_hundredths(float amplitude);

// One buffer of interleaved samples (every channel counted): stores the rms
// level into `rms` and raises `peak` when the buffer's peak is higher. An empty
// buffer changes nothing. Takes no lock and allocates nothing.
void measure_f32(AudioLevels& levels, std::span<const float> samples);
void measure_f64(AudioLevels& levels, std::span<const double> samples);
void measure_i16(AudioLevels& levels, std::span<const std::int16_t> samples);
void measure_i32(AudioLevels& levels, std::span<const std::int32_t> samples);
void measure_u16(AudioLevels& levels, std::span<const std::uint16_t> samples);

// The same on raw bytes in `format` (native byte order); trailing bytes that
// do not make a whole sample are ignored, as is a format that cannot be metered.
void measure_bytes(AudioLevels& levels, platform::pulse::SampleFormat format, std::span<const std::byte> bytes);

}  // namespace orvex::audio
