// The writers of the studio's records, from their tables
// (state/record_tables.hpp): the pretty form of the state file and the
// compact form the page receives. Members in declaration order, absent
// optional values as null, FilterKind with its "type" first, and `config`
// written in full (object members in ascending key order).
//
// write_app_state_pretty(state, stream_keys) writes each RTMP target with its
// stored key in place of the one held in memory; the compact form adds
// "stream_key_note" to a target whose key cannot be read and "url_shown" to
// one whose url is shown with more masked than the rule. Both write through
// json::Writer (json_writer.hpp), compact or pretty.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "state/json_writer.hpp"
#include "state/model.hpp"

namespace orvex {

// One writer per record, in either layout; each appends one value.
template <json::Layout L> void write_json(json::Writer<L>& w, const AppState& state);
template <json::Layout L> void write_json(json::Writer<L>& w, const AppSettings& settings);
template <json::Layout L> void write_json(json::Writer<L>& w, const OutputSettings& output);
template <json::Layout L> void write_json(json::Writer<L>& w, const RtmpTarget& target);
template <json::Layout L> void write_json(json::Writer<L>& w, const RecordingSettings& recording);
template <json::Layout L> void write_json(json::Writer<L>& w, const HotkeyBinding& binding);
template <json::Layout L> void write_json(json::Writer<L>& w, const TransitionConfig& transition);
template <json::Layout L> void write_json(json::Writer<L>& w, const Scene& scene);
template <json::Layout L> void write_json(json::Writer<L>& w, const SceneSource& source);
template <json::Layout L> void write_json(json::Writer<L>& w, const Transform& transform);
template <json::Layout L> void write_json(json::Writer<L>& w, const SourceFilter& filter);
template <json::Layout L> void write_json(json::Writer<L>& w, const FilterKind& kind);
template <json::Layout L> void write_json(json::Writer<L>& w, const AudioSettings& audio);
template <json::Layout L> void write_json(json::Writer<L>& w, const AudioFilters& filters);
template <json::Layout L> void write_json(json::Writer<L>& w, const AiFilters& ai);
template <json::Layout L> void write_json(json::Writer<L>& w, const std::vector<HotkeyBinding>& bindings);
// Free-form JSON: integers as integers, floats in the 64-bit float form.
template <json::Layout L> void write_json(json::Writer<L>& w, const JsonValue& value);

// The text of state.json, with the stream keys as held in memory.
std::string write_app_state_pretty(const AppState& state);

// The text of state.json with `stream_keys[i]` written in place of the stream
// key of settings.rtmp_targets[i] (the protected forms). `stream_keys` holds
// one entry per target.
std::string write_app_state_pretty(const AppState& state, std::span<const std::string> stream_keys);

// The mask of the page's pictures of an address.
inline constexpr std::string_view kPageUrlMask = "***";

// The settings as `get_settings` answers them (compact). A target whose
// stored key cannot be read has an empty "stream_key" and, after its members,
// "stream_key_note": "key needs re-entering". A target whose url is masked
// by more than the rule (url_mask_of: its path, its host's name) has after them
// "url_shown": the url as the page shows it, masked with kPageUrlMask. No
// other form of the target says how its url is kept.
void write_app_settings_json(const AppSettings& settings, std::string& out);

// A list of scenes as the page receives it (compact).
void write_scenes_json(const std::vector<Scene>& scenes, std::string& out);

}  // namespace orvex
