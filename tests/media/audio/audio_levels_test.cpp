/*
 * Checks that sample buffers in five formats turn into RMS and peak levels in hundredths of a
 * dBFS, from -6000 up to 0. The tests fill an AudioLevels through the measure functions and read
 * back its two values. A non-empty buffer replaces the RMS, while the peak is held across buffers
 * until lower_peak_to brings it down, so tests that reuse one AudioLevels depend on the order of
 * their calls.
 */
#include "media/audio/audio_levels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace orvex::audio {
namespace {

using platform::pulse::SampleFormat;
using platform::pulse::sample_format_name;

TEST(LevelHundredths, WorkedFigures) {
  struct Case {
    float amplitude;
    std::int32_t level;
  };
  // The level is 20 * log10(amplitude) in hundredths, so 0.5 gives -6.02 dB, or -602. Results stay
  // between -6000 and 0: 0.0001 would be -8000 but stops at the floor, and 4.0 stops at 0. NaN
  // reads as full scale, not as silence.
  const Case cases[] = {
      {0.5f, -602},  {0.25f, -1204}, {0.1f, -2000},       {0.01f, -4000},
      {32767.0f / 32768.0f, 0},      {0.001f, -6000},     {0.0001f, -6000},
      {0.0f, -6000}, {1e-11f, -6000}, {1.0f, 0},          {4.0f, 0},
      {std::numeric_limits<float>::infinity(), 0},        {std::numeric_limits<float>::quiet_NaN(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(level_hundredths(c.amplitude), c.level) << c.amplitude;
}

TEST(MeasureBuffer, HalfScaleSquareWaveInEveryFormat) {
  AudioLevels a, b, c, d, e;
  std::vector<std::int16_t> i16 = {16384, -16384, 16384, -16384};
  measure_i16(a, i16);
  // Integer samples are scaled by the range of their format: 2^30 / 2^31 is 0.5, and U16 is first
  // centred on 32768.
  std::vector<std::int32_t> i32 = {1 << 30, -(1 << 30)};
  measure_i32(b, i32);
  std::vector<std::uint16_t> u16 = {32768 + 16384, 32768 - 16384};
  measure_u16(c, u16);
  std::vector<float> f32 = {0.5f, -0.5f};
  measure_f32(d, f32);
  std::vector<double> f64 = {0.5, -0.5};
  measure_f64(e, f64);
  for (AudioLevels* l : {&a, &b, &c, &d, &e}) {
    EXPECT_EQ(l->rms.load(), -602);
    EXPECT_EQ(l->peak.load(), -602);
  }
}

TEST(MeasureBuffer, SineGivesRmsThreeDecibelsBelowPeak) {
  // One second at 48 kHz holds 1000 whole cycles, so no partial cycle shifts the RMS: 0.5 /
  // sqrt(2) = 0.3536, which is -9.03 dB.
  std::vector<float> sine(48000);
  for (std::size_t i = 0; i < sine.size(); ++i)
    sine[i] = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(i) / 48000.0));
  AudioLevels l;
  measure_f32(l, sine);
  EXPECT_EQ(l.rms.load(), -903);
  EXPECT_EQ(l.peak.load(), -602);
}

TEST(MeasureBuffer, EdgeBuffers) {
  AudioLevels l;
  l.rms = -1000;
  l.peak = -500;
  measure_f32(l, {});  // empty: nothing changes
  EXPECT_EQ(l.rms.load(), -1000);
  EXPECT_EQ(l.peak.load(), -500);

  std::vector<std::uint16_t> centre(64, 32768);  // U16 silence
  measure_u16(l, centre);
  EXPECT_EQ(l.rms.load(), -6000);
  EXPECT_EQ(l.peak.load(), -500);

  std::vector<std::uint16_t> bottom(64, 0);  // -1.0 each
  measure_u16(l, bottom);
  EXPECT_EQ(l.rms.load(), 0);
  EXPECT_EQ(l.peak.load(), 0);

  AudioLevels loud;
  std::vector<float> over = {2.0f, -3.0f};
  measure_f32(loud, over);
  EXPECT_EQ(loud.rms.load(), 0);
  EXPECT_EQ(loud.peak.load(), 0);
}

TEST(MeasureBuffer, NotANumberSampleSpoilsRmsButNotPeak) {
  AudioLevels l;
  // The NaN spreads through the RMS, and a NaN amplitude reads as 0, while the peak keeps the
  // largest ordinary magnitude, 0.25.
  std::vector<float> samples = {0.25f, std::numeric_limits<float>::quiet_NaN(), -0.25f};
  measure_f32(l, samples);
  EXPECT_EQ(l.rms.load(), 0);
  EXPECT_EQ(l.peak.load(), -1204);
}

TEST(MeasureBuffer, QuietAfterLoudLowersRmsOnlyAndDecayLowersPeak) {
  AudioLevels l;
  std::vector<float> loud = {0.5f, -0.5f}, quiet = {0.01f, -0.01f};
  measure_f32(l, loud);
  measure_f32(l, quiet);
  EXPECT_EQ(l.rms.load(), -4000);
  EXPECT_EQ(l.peak.load(), -602);
  l.lower_peak_to(-635);
  EXPECT_EQ(l.peak.load(), -635);
  l.lower_peak_to(-100);  // never raises
  EXPECT_EQ(l.peak.load(), -635);
}

TEST(MeasureBytes, ReadsRawBuffersAlignedOrNotAndSkipsUnmeterableFormats) {
  std::vector<float> f = {0.5f, -0.5f, 0.5f, -0.5f};
  std::vector<std::byte> raw(f.size() * sizeof(float) + 3);  // + a partial sample at the end
  std::memcpy(raw.data() + 1, f.data(), f.size() * sizeof(float));
  AudioLevels aligned, unaligned, none;
  measure_bytes(aligned, SampleFormat::F32, std::as_bytes(std::span<const float>(f)));
  // The span starts one byte off, so the floats are misaligned, and its 18 bytes hold four samples
  // plus two stray bytes that must be left out.
  measure_bytes(unaligned, SampleFormat::F32, std::span<const std::byte>(raw.data() + 1, f.size() * sizeof(float) + 2));
  measure_bytes(none, SampleFormat::U8, std::as_bytes(std::span<const float>(f)));
  EXPECT_EQ(aligned.rms.load(), -602);
  EXPECT_EQ(unaligned.rms.load(), -602);
  EXPECT_EQ(unaligned.peak.load(), -602);
  EXPECT_EQ(none.rms.load(), -6000);
}

TEST(SampleFormats, OnlyFiveCanBeMetered) {
  EXPECT_TRUE(meterable(SampleFormat::I16) && meterable(SampleFormat::I32) && meterable(SampleFormat::U16) &&
              meterable(SampleFormat::F32) && meterable(SampleFormat::F64));
  for (auto f : {SampleFormat::I8, SampleFormat::I64, SampleFormat::U8, SampleFormat::U32, SampleFormat::U64})
    EXPECT_FALSE(meterable(f)) << sample_format_name(f);
}

}  // namespace
}  // namespace orvex::audio
