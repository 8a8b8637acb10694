// Generated studio states for round-trip tests and benchmarks: every source
// kind and filter variant, odd strings, full integer ranges, any finite float
// and nested free-form config values.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "state/model.hpp"

namespace orvex::test {

// Builds states from one random engine, so a seed and the same order of calls give the same values
// again with the same standard library. The larger builders call the smaller ones, down to `pick`,
// `coin` and `u64`, and each draw moves the engine on: adding or reordering a draw changes all
// that follows for that seed.
class StateGenerator {
 public:
  explicit StateGenerator(std::uint64_t seed) : rng_(seed) {}

  // A random state; `scenes` and `sources` bound the list sizes.
  AppState state(int scenes = 4, int sources = 6) {
    AppState s;
    // Both ends are included, so a state without scenes also comes up. The active scene id below
    // is drawn on its own and need not name a scene in the list.
    int n = pick(0, scenes);
    for (int i = 0; i < n; ++i) s.scenes.push_back(scene(sources));
    s.active_scene_id = text();
    s.settings = settings();
    s.studio_mode = coin();
    s.studio_preview_scene_id = opt_text();
    return s;
  }

  // A state of exactly `scenes` x `sources`, with plain realistic values.
  AppState sized(int scenes, int sources) {
    // Only the counts and the active scene id are fixed; the other values filled in come from the
    // same random helpers as in `state`. Studio mode and its preview scene keep their defaults.
    AppState s;
    for (int i = 0; i < scenes; ++i) {
      // With a bound of 0 the scene comes without sources, so the loop below gives it exactly the
      // number asked for.
      Scene sc = scene(0);
      for (int j = 0; j < sources; ++j) sc.sources.push_back(source());
      s.scenes.push_back(std::move(sc));
    }
    s.active_scene_id = s.scenes.empty() ? "" : s.scenes[0].id;
    s.settings = settings();
    return s;
  }

  Scene scene(int max_sources) {
    Scene sc{text(), text(), {}};
    int n = pick(0, max_sources);
    for (int i = 0; i < n; ++i) sc.sources.push_back(source());
    return sc;
  }

  SceneSource source() {
    SceneSource src;
    src.id = text();
    src.name = text();
    // The cast is unchecked, so the range 0 to 7 must stay in step with the values of
    // `SourceKind`; a kind added above it would not be generated.
    src.kind = static_cast<SourceKind>(pick(0, 7));
    src.transform = {f32(), f32(), f32(), f32(), f32(), f32()};
    src.visible = coin();
    src.preview_enabled = coin();
    src.on_air_enabled = coin();
    src.locked = coin();
    // At most three arrays or objects lie inside one another here, as `json` counts the depth
    // down.
    src.config = json(3);
    src.ai_filters = {text(), coin(), coin()};
    src.audio.device_id = opt_text();
    src.audio.gain_db = f32();
    src.audio.mute = coin();
    src.audio.monitor = coin();
    // The cast keeps the low 32 bits, so negative offsets come up too: a draw with all bits set
    // becomes -1.
    src.audio.sync_offset_ms = static_cast<std::int32_t>(u64());
    src.audio.filters = {coin(), f32(), coin(), coin(), coin(), text()};
    int filters = pick(0, 4);
    for (int i = 0; i < filters; ++i) src.filters.push_back({text(), text(), coin(), filter_kind()});
    return src;
  }

  FilterKind filter_kind() {
    switch (pick(0, 3)) {
      case 0: return ChromaKey{text(), f32(), f32()};
      case 1: return ColorCorrection{f32(), f32(), f32(), f32()};
      case 2: return Sharpen{f32()};
      default: return Blur{static_cast<std::uint32_t>(u64())};
    }
  }

  AppSettings settings() {
    AppSettings st;
    // The narrowing casts keep the low bits, so each field gets its whole range: a draw of 300
    // becomes 44 in an 8-bit field.
    st.output = {static_cast<std::uint32_t>(u64()), static_cast<std::uint32_t>(u64()),
                 static_cast<std::uint8_t>(u64()), static_cast<std::uint32_t>(u64()),
                 static_cast<std::uint32_t>(u64()), text()};
    int targets = pick(0, 3);
    for (int i = 0; i < targets; ++i) st.rtmp_targets.push_back({text(), text(), text(), opt_text()});
    st.performance_mode = coin();
    st.theme = text();
    st.chosen_preset = opt_text();
    st.recording = {text(), text(), static_cast<std::uint8_t>(u64())};
    int hotkeys = pick(0, 4);
    for (int i = 0; i < hotkeys; ++i) st.hotkeys.push_back({text(), text()});
    st.transition = {static_cast<TransitionKind>(pick(0, 3)), u64()};
    st.marlowix_bot_id = opt_text();
    st.marlowix_overlay_id = opt_text();
    return st;
  }

  // Valid UTF-8 with quotes, backslashes, control characters and non-Latin text.
  std::string text() {
    // Each piece is a whole UTF-8 sequence, so they can be joined in any order and stay valid. A
    // new piece must not be a lone part of a character.
    static const char* const pieces[] = {"a", "Z", "0", " ", "\"", "\\", "\t", "\n", "\r", "\b", "\f",
                                         "\x01", "\x1f", "/", "é", "日本", "🎥", "\xd7\x90", "{", "]", ","};
    std::string s;
    int n = pick(0, 12);
    for (int i = 0; i < n; ++i) s += pieces[pick(0, static_cast<int>(std::size(pieces)) - 1)];
    return s;
  }

  // No value and an empty string are both possible results, so a round trip that confuses the two
  // shows up.
  std::optional<std::string> opt_text() {
    if (coin()) return std::nullopt;
    return text();
  }

  // Any finite float, -0.0 and subnormals included.
  float f32() {
    switch (pick(0, 3)) {
      // Quarter steps from -25 to 25, which a float holds exactly: -7 gives -1.75.
      case 0: return static_cast<float>(pick(-100, 100)) / 4.0f;
      case 1: return coin() ? -0.0f : 0.0f;
      default: {
        while (true) {
          // Half of the draws take raw bits as a float. Infinities and NaN are drawn again, and
          // the small numbers from `u64`, such as 1 to 300, become subnormals.
          std::uint32_t bits = static_cast<std::uint32_t>(u64());
          float f;
          std::memcpy(&f, &bits, sizeof f);
          if (std::isfinite(f)) return f;
        }
      }
    }
  }

  double f64() {
    while (true) {
      std::uint64_t bits = u64();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      if (std::isfinite(d)) return d;
    }
  }

  JsonValue json(int depth) {
    // At depth 0 only the six plain values can be picked, which ends the recursion.
    switch (pick(0, depth > 0 ? 7 : 5)) {
      case 0: return nullptr;
      case 1: return coin();
      case 2: return u64();
      // The shift leaves 0 to 2^63-1, so the result runs from -1 down to -2^63 without overflow.
      // It is always negative, while case 2 covers the unsigned numbers.
      case 3: return -static_cast<std::int64_t>(u64() >> 1) - 1;
      case 4: return f64();
      case 5: return text();
      case 6: {
        JsonValue a = JsonValue::array();
        int n = pick(0, 4);
        for (int i = 0; i < n; ++i) a.push_back(json(depth - 1));
        return a;
      }
      default: {
        JsonValue o = JsonValue::object();
        int n = pick(0, 4);
        // Keys can repeat or be empty; a repeated key replaces the earlier value, so the object
        // may have fewer than `n` members.
        for (int i = 0; i < n; ++i) o[text()] = json(depth - 1);
        return o;
      }
    }
  }

  std::uint64_t u64() {
    switch (pick(0, 3)) {
      case 0: return static_cast<std::uint64_t>(pick(0, 300));
      // Gives runs of ones, the edges of integer widths: a shift of 56 gives 255, 32 gives 2^32-1
      // and 0 gives the largest 64-bit value.
      case 1: return ~0ull >> pick(0, 63);
      default: return rng_();
    }
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool coin() { return pick(0, 1) == 1; }
  std::mt19937_64 rng_;
};

}  // namespace orvex::test
