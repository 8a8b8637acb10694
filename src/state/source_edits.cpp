/*
 * Edits a source's video filter list in place and forces its audio values into range; no state is
 * kept between calls, and the block overloads build on the single-value clamps.
 */
#include "state/source_edits.hpp"

#include <algorithm>
#include <cstddef>

namespace orvex {
namespace {

float clamp_float(float value, float low, float high) {
  // Comparisons with NaN are false, so the plain test value < low would let NaN through both
  // checks.
  if (!(value >= low)) value = low;  // NaN too
  if (value > high) value = high;
  return value;
}

}  // namespace

void upsert_filter(std::vector<SourceFilter>& filters, const SourceFilter& filter) {
  auto it = std::find_if(filters.begin(), filters.end(), [&](const SourceFilter& f) { return f.id == filter.id; });
  if (it != filters.end())
    *it = filter;
  else
    filters.push_back(filter);
}

// filter_id must not refer to an id inside filters, because erasing moves elements while the
// comparison still reads it.
void remove_filters(std::vector<SourceFilter>& filters, const std::string& filter_id) {
  std::erase_if(filters, [&](const SourceFilter& f) { return f.id == filter_id; });
}

void reorder_filters(std::vector<SourceFilter>& filters, const std::vector<std::string>& filter_ids) {
  // With filter_ids b, a and filters a, x, b the keys are 1, 2, 0, giving b, a, x.
  auto key = [&](const SourceFilter& f) {
    auto it = std::find(filter_ids.begin(), filter_ids.end(), f.id);
    return static_cast<std::size_t>(it - filter_ids.begin());  // absent: filter_ids.size()
  };
  // Unlisted filters share one key, so only a stable sort keeps their order.
  std::stable_sort(filters.begin(), filters.end(),
                   [&](const SourceFilter& a, const SourceFilter& b) { return key(a) < key(b); });
}

float clamp_gain_db(float gain_db) { return clamp_float(gain_db, kMinGainDb, kMaxGainDb); }

std::int32_t clamp_sync_offset_ms(std::int32_t offset_ms) {
  return std::clamp(offset_ms, kMinSyncOffsetMs, kMaxSyncOffsetMs);
}

float clamp_noise_gate_db(float threshold_db) { return clamp_float(threshold_db, kMinNoiseGateDb, kMaxNoiseGateDb); }

AudioFilters clamped(AudioFilters filters) {
  filters.noise_gate_db = clamp_noise_gate_db(filters.noise_gate_db);
  return filters;
}

AudioSettings clamped(AudioSettings settings) {
  settings.gain_db = clamp_gain_db(settings.gain_db);
  settings.sync_offset_ms = clamp_sync_offset_ms(settings.sync_offset_ms);
  settings.filters = clamped(std::move(settings.filters));
  return settings;
}

}  // namespace orvex
