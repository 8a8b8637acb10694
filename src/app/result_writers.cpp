/*
 * Writes device lists, settings and readiness records as compact JSON. The list functions write a
 * whole array, while the entry functions write a key with its value into an object that the caller
 * has open. Entries come in two forms: one on a CompactWriter already in use, and one on a string,
 * which goes through append_entry and then calls the first. Opening and closing the surrounding
 * object stays with the caller in both.
 */
#include "app/result_writers.hpp"

#include "state/record_writers.hpp"

namespace orvex {
namespace {

// The text form of an entry writer: the separator unless the object that `out`
// is in the middle of is still empty, then a fresh writer, which takes the
// entry's key as an object's first member.
template <class WriteEntry>
void append_entry(std::string& out, WriteEntry&& write_entry) {
  // The fresh writer cannot know of members already in the text, so the comma is decided from the
  // last character. After `{` none is added; after `{"a":1` one is, giving `{"a":1,`. A finished
  // string value ends in a quote, so a brace inside it cannot mislead the test.
  if (!out.empty() && out.back() != '{') out.push_back(',');
  json::CompactWriter w(out);
  write_entry(w);
}

}  // namespace

// Appends to `out`; no devices gives `[]`.
void write_audio_device_list_json(const std::vector<AudioDeviceInfo>& devices, std::string& out) {
  json::CompactWriter w(out);
  w.begin_array();
  for (const AudioDeviceInfo& d : devices) {
    w.begin_object();
    w.key("id");
    w.string(d.id);
    w.key("name");
    w.string(d.name);
    w.key("sample_rate");
    w.unsigned_int(d.sample_rate);
    w.key("channels");
    w.unsigned_int(d.channels);
    w.end_object();
  }
  w.end_array();
}

void write_camera_list_json(const std::vector<CameraInfo>& cameras, std::string& out) {
  json::CompactWriter w(out);
  w.begin_array();
  for (const CameraInfo& c : cameras) {
    w.begin_object();
    w.key("id");
    w.string(c.id);
    w.key("name");
    w.string(c.name);
    w.key("resolutions");
    w.begin_array();
    // Each resolution becomes a two-element array, width first: 1920 by 1080 is written as
    // `[1920,1080]`.
    for (const auto& [width, height] : c.resolutions) {
      w.begin_array();
      w.unsigned_int(width);
      w.unsigned_int(height);
      w.end_array();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
}

void write_capture_target_list_json(const std::vector<CaptureTargetInfo>& targets, std::string& out) {
  json::CompactWriter w(out);
  w.begin_array();
  for (const CaptureTargetInfo& t : targets) {
    w.begin_object();
    w.key("id");
    w.string(t.id);
    w.key("name");
    w.string(t.name);
    w.key("width");
    w.unsigned_int(t.width);
    w.key("height");
    w.unsigned_int(t.height);
    w.end_object();
  }
  w.end_array();
}

void write_hotkey_list_json(const std::vector<HotkeyBinding>& bindings, std::string& out) {
  json::CompactWriter w(out);
  write_json(w, bindings);
}

// Writes only the member, so the writer must be inside an open object when this is called.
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

// Both the standalone status and the diagnostics entry are written here, so a changed member shows
// in both.
void write_ai_sidecar_status_json(const AiSidecarStatus& status, json::CompactWriter& w) {
  w.begin_object();
  w.key("configured");
  w.boolean(status.configured);
  w.key("executable");
  // The key is written whether or not an executable is set, so the member is never left out.
  w.optional_string(status.executable);
  w.key("available");
  w.boolean(status.available);
  w.key("custom_args");
  w.boolean(status.custom_args);
  w.end_object();
}

// Unlike the text forms of the entries, this appends a bare value with no separator, so the caller
// must have placed any comma or key before it.
void write_ai_sidecar_status_json(const AiSidecarStatus& status, std::string& out) {
  json::CompactWriter w(out);
  write_ai_sidecar_status_json(status, w);
}

void write_ai_sidecar_diagnostics_entry(const AiSidecarStatus& status, json::CompactWriter& w) {
  w.key("ai_sidecar");
  write_ai_sidecar_status_json(status, w);
}

// The key is written even without blockers, as `"blockers":[]`.
void write_capture_readiness_blockers_entry(const std::vector<std::string>& blockers, json::CompactWriter& w) {
  w.key("blockers");
  w.begin_array();
  for (const std::string& b : blockers) w.string(b);
  w.end_array();
}

// The caller names the member, so one object can hold several readiness records under different
// keys.
void write_capture_readiness_json(std::string_view key, const CaptureReadiness& r, json::CompactWriter& w) {
  w.key(key);
  w.begin_object();
  w.key("ready");
  w.boolean(r.ready);
  w.key("permission_required");
  w.boolean(r.permission_required);
  w.key("permission_granted");
  w.boolean(r.permission_granted);
  w.key("targets_detected");
  w.unsigned_int(r.targets_detected);
  w.key("summary");
  w.string(r.summary);
  // Runs while the readiness object is still open, which makes the blockers its last member.
  write_capture_readiness_blockers_entry(r.blockers, w);
  w.end_object();
}

// The text forms.
void write_recording_settings_entry(const RecordingSettings& recording, std::string& out) {
  // `w` is a CompactWriter, so the call inside picks the writer overload and does not come back to
  // this one.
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

// On `{`, calls with the keys "a" and "b" leave `{"a":{...},"b":{...}`; the closing brace is still
// the caller's to add.
void write_capture_readiness_json(std::string_view key, const CaptureReadiness& readiness, std::string& out) {
  append_entry(out, [&](json::CompactWriter& w) { write_capture_readiness_json(key, readiness, w); });
}

}  // namespace orvex
