/*
 * Turns records into compact JSON at the end of a caller's string or through a writer the caller
 * already has. For the entries, the Writer form does the work, key first and then value, and the
 * text form runs it on a fresh writer after settling the comma. The text forms can therefore be
 * called one after another on the same string; the caller supplies the object's braces.
 */
#include "app/rows/result_writers.hpp"

#include "state/record_writers.hpp"
#include "state/record_writing.hpp"

namespace orvex {
namespace {

// The text form of an entry writer: the separator unless the object that `out`
// is in the middle of is still empty, then a fresh writer, which takes the
// entry's key as an object's first member.
template <class WriteEntry>
void append_entry(std::string& out, WriteEntry&& write_entry) {
  // Only the last character is looked at, so `out` must end with the opening brace or with a
  // complete member. "{" becomes {"recording":… with no comma, while {"a":1 becomes
  // {"a":1,"recording":… with one.
  if (!out.empty() && out.back() != '{') out.push_back(',');
  json::CompactWriter w(out);
  write_entry(w);
}

}  // namespace

// The array follows directly on what `out` holds, with no comma, so a caller building a larger
// text places its own separators.
void write_audio_device_list_json(const std::vector<AudioDeviceInfo>& devices, std::string& out) {
  json::CompactWriter w(out);
  schema::write_value(w, devices);
}

void write_camera_list_json(const std::vector<CameraInfo>& cameras, std::string& out) {
  json::CompactWriter w(out);
  schema::write_value(w, cameras);
}

void write_capture_target_list_json(const std::vector<CaptureTargetInfo>& targets, std::string& out) {
  json::CompactWriter w(out);
  schema::write_value(w, targets);
}

void write_hotkey_list_json(const std::vector<HotkeyBinding>& bindings, std::string& out) {
  json::CompactWriter w(out);
  write_json(w, bindings);
}

void write_recording_settings_entry(const RecordingSettings& recording, json::CompactWriter& w) {
  w.key("recording");
  write_json(w, recording);
}

void write_hotkey_settings_entry(const std::vector<HotkeyBinding>& bindings, json::CompactWriter& w) {
  w.key("hotkeys");
  write_json(w, bindings);
}

void write_transition_settings_entry(const TransitionConfig& transition, json::CompactWriter& w) {
  w.key("transition");
  write_json(w, transition);
}

void write_ai_sidecar_status_json(const AiSidecarStatus& status, json::CompactWriter& w) { schema::write_value(w, status); }

// This is a bare value without a key, so it does not go through append_entry and gets no comma.
void write_ai_sidecar_status_json(const AiSidecarStatus& status, std::string& out) {
  json::CompactWriter w(out);
  write_ai_sidecar_status_json(status, w);
}

void write_ai_sidecar_diagnostics_entry(const AiSidecarStatus& status, json::CompactWriter& w) {
  w.key("ai_sidecar");
  write_ai_sidecar_status_json(status, w);
}

void write_capture_readiness_json(std::string_view key, const CaptureReadiness& r, json::CompactWriter& w) {
  w.key(key);
  schema::write_value(w, r);
}

// The text forms.
void write_recording_settings_entry(const RecordingSettings& recording, std::string& out) {
  // Passing `w` rather than `out` selects the Writer overload; with `out` this function would call
  // itself without end.
  append_entry(out, [&](json::CompactWriter& w) { write_recording_settings_entry(recording, w); });
}

void write_hotkey_settings_entry(const std::vector<HotkeyBinding>& bindings, std::string& out) {
  append_entry(out, [&](json::CompactWriter& w) { write_hotkey_settings_entry(bindings, w); });
}

void write_transition_settings_entry(const TransitionConfig& transition, std::string& out) {
  append_entry(out, [&](json::CompactWriter& w) { write_transition_settings_entry(transition, w); });
}

void write_ai_sidecar_diagnostics_entry(const AiSidecarStatus& status, std::string& out) {
  append_entry(out, [&](json::CompactWriter& w) { write_ai_sidecar_diagnostics_entry(status, w); });
}

void write_capture_readiness_json(std::string_view key, const CaptureReadiness& readiness, std::string& out) {
  append_entry(out, [&](json::CompactWriter& w) { write_capture_readiness_json(key, readiness, w); });
}

}  // namespace orvex
