// Edits of one source's settings that the stored state and the engine's copy
// of the source both make, by the same rules: the video filter list and the
// ranges of the audio values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "state/model.hpp"

namespace orvex {

// The first filter with the filter's id is replaced in place (all four
// fields); with none, the filter is appended.
void upsert_filter(std::vector<SourceFilter>& filters, const SourceFilter& filter);
// Removes every filter with the id (none is no fault).
void remove_filters(std::vector<SourceFilter>& filters, const std::string& filter_id);
// A stable sort by the place of each filter's id in `filter_ids` (its first
// mention); filters whose id the list lacks follow in their old order.
void reorder_filters(std::vector<SourceFilter>& filters, const std::vector<std::string>& filter_ids);

// The ranges of the audio values (bounds included).
inline constexpr float kMinGainDb = -60.0f;
inline constexpr float kMaxGainDb = 24.0f;
inline constexpr std::int32_t kMinSyncOffsetMs = -5000;
inline constexpr std::int32_t kMaxSyncOffsetMs = 5000;
inline constexpr float kMinNoiseGateDb = -80.0f;
inline constexpr float kMaxNoiseGateDb = -5.0f;

// Raised to the lower bound, then lowered to the upper one (an infinity
// becomes its bound; NaN, which no argument reader gives, becomes the lower).
float clamp_gain_db(float gain_db);
std::int32_t clamp_sync_offset_ms(std::int32_t offset_ms);
float clamp_noise_gate_db(float threshold_db);
// The block with each of its three values in range.
AudioFilters clamped(AudioFilters filters);
AudioSettings clamped(AudioSettings settings);

}  // namespace orvex
