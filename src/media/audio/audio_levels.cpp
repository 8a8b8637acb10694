/*
 * Reduces a buffer of samples to an rms and a peak level and writes both to a shared AudioLevels
 * record. The typed functions go straight to measure, while measure_bytes picks the sample type
 * from the format and goes through measure_raw, which deals with partial samples and alignment.
 * Both paths convert samples with to_float and amplitudes with level_hundredths. Each non-empty
 * buffer overwrites the rms but can only raise the peak, so lowering it is left to lower_peak_to.
 */
#include "media/audio/audio_levels.hpp"

#include <cmath>
#include <cstring>

namespace orvex::audio {

using platform::pulse::SampleFormat;
using platform::pulse::sample_size;

bool meterable(SampleFormat format) {
  switch (format) {
    case SampleFormat::I16:
    case SampleFormat::I32:
    case SampleFormat::U16:
    case SampleFormat::F32:
    case SampleFormat::F64: return true;
    default: return false;
  }
}

std::int32_t level_hundredths(float amplitude) {
  // Keeps zero away from log10, which would give minus infinity. A not-a-number amplitude compares
  // false and goes on to the check below.
  if (amplitude < 1e-10f) return kSilenceLevel;
  float db = 20.0f * std::log10(amplitude);
  // Must come before the clamp: fmax ignores a not-a-number operand and would turn it into -60.
  if (std::isnan(db)) return 0;
  db = std::fmin(std::fmax(db, -60.0f), 0.0f);
  // For example, 0.5 is about -6.0206 dB, which becomes -602.
  return static_cast<std::int32_t>(db * 100.0f);
}

namespace {

inline float to_float(float s) { return s; }
inline float to_float(double s) { return static_cast<float>(s); }
// Dividing by 32768 maps -32768 to exactly -1, and 32767 to just under 1.
inline float to_float(std::int16_t s) { return static_cast<float>(s) / 32768.0f; }
inline float to_float(std::int32_t s) { return static_cast<float>(s) * (1.0f / 2147483648.0f); }
inline float to_float(std::uint16_t s) {
  // Unsigned samples rest at 32768, so that is taken off first: 0 becomes -1, 32768 becomes 0. The
  // subtraction is done in a signed type so that it can go below zero.
  return static_cast<float>(static_cast<std::int32_t>(s) - 32768) / 32768.0f;
}

template <class T>
void measure(AudioLevels& levels, std::span<const T> samples) {
  const std::size_t n = samples.size();
  if (n == 0) return;
  float sum = 0.0f;
  for (T s : samples) {
    float x = to_float(s);
    sum += x * x;
  }
  float peak = 0.0f;
  for (T s : samples) {
    float a = std::fabs(to_float(s));
    if (a > peak) peak = a;  // false for a not-a-number sample, which is passed over
  }
  float rms = std::sqrt(sum / static_cast<float>(n));
  levels.rms.store(level_hundredths(rms), std::memory_order_relaxed);
  std::int32_t peak_level = level_hundredths(peak);
  if (peak_level > levels.peak.load(std::memory_order_relaxed))
    levels.peak.store(peak_level, std::memory_order_relaxed);
}

template <class T>
void measure_raw(AudioLevels& levels, std::span<const std::byte> bytes) {
  // The division drops an incomplete last sample: 7 bytes of I16 give 3 samples.
  const std::size_t n = bytes.size() / sizeof(T);
  // Reading a T through a misaligned pointer is undefined, so the buffer is viewed in place only
  // when its address fits the type.
  if (reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(T) == 0) {
    measure(levels, std::span<const T>(reinterpret_cast<const T*>(bytes.data()), n));
    return;
  }
  // Unaligned input is rare (device layers hand out aligned buffers); copy in chunks.
  T chunk[256];
  float sum = 0.0f, peak = 0.0f;
  for (std::size_t done = 0; done < n;) {
    // 600 samples are taken as 256, 256 and 88. The fixed stack array avoids allocating, and the
    // sums run on across chunks, so the result covers the whole buffer.
    std::size_t take = std::min<std::size_t>(n - done, 256);
    std::memcpy(chunk, bytes.data() + done * sizeof(T), take * sizeof(T));
    for (std::size_t i = 0; i < take; ++i) {
      float x = to_float(chunk[i]);
      sum += x * x;
      float a = std::fabs(x);
      if (a > peak) peak = a;
    }
    done += take;
  }
  // Without this, an empty buffer would divide zero by zero below.
  if (n == 0) return;
  levels.rms.store(level_hundredths(std::sqrt(sum / static_cast<float>(n))), std::memory_order_relaxed);
  std::int32_t peak_level = level_hundredths(peak);
  if (peak_level > levels.peak.load(std::memory_order_relaxed))
    levels.peak.store(peak_level, std::memory_order_relaxed);
}

}  // namespace

void measure_f32(AudioLevels& levels, std::span<const float> samples) { measure(levels, samples); }
void measure_f64(AudioLevels& levels, std::span<const double> samples) { measure(levels, samples); }
void measure_i16(AudioLevels& levels, std::span<const std::int16_t> samples) { measure(levels, samples); }
void measure_i32(AudioLevels& levels, std::span<const std::int32_t> samples) { measure(levels, samples); }
void measure_u16(AudioLevels& levels, std::span<const std::uint16_t> samples) { measure(levels, samples); }

void measure_bytes(AudioLevels& levels, SampleFormat format, std::span<const std::byte> bytes) {
  switch (format) {
    case SampleFormat::I16: measure_raw<std::int16_t>(levels, bytes); break;
    case SampleFormat::I32: measure_raw<std::int32_t>(levels, bytes); break;
    case SampleFormat::U16: measure_raw<std::uint16_t>(levels, bytes); break;
    case SampleFormat::F32: measure_raw<float>(levels, bytes); break;
    case SampleFormat::F64: measure_raw<double>(levels, bytes); break;
    default: break;
  }
}

}  // namespace orvex::audio
