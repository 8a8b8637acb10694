// Compact JSON of the records that commands answer with: device, camera,
// capture-target and hotkey lists, the nested entries of the settings reply,
// the AI side-process entry of the runtime diagnostics and the capture
// readiness records. Each record is written from its table
// (beside each media record, state/record_tables.hpp).
//
// The list writers append a whole array to `out`. The entry writers append one
// member (key and value) to an object being written: the Writer form lets the
// writer place the separator; the text form puts a "," in front unless `out`
// ends with the object's opening "{".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "media/engine/ai_sidecar_status.hpp"
#include "media/audio/audio_device_info.hpp"
#include "media/capture/camera_info.hpp"
#include "media/capture/capture_target_info.hpp"
#include "media/capture/capture_readiness.hpp"
#include "state/json_writer.hpp"
#include "state/model.hpp"

namespace orvex {

void write_audio_device_list_json(const std::vector<AudioDeviceInfo>& devices, std::string& out);
void write_camera_list_json(const std::vector<CameraInfo>& cameras, std::string& out);
void write_capture_target_list_json(const std::vector<CaptureTargetInfo>& targets, std::string& out);
void write_hotkey_list_json(const std::vector<HotkeyBinding>& bindings, std::string& out);

// "recording", "hotkeys" and "transition" of the settings reply.
void write_recording_settings_entry(const RecordingSettings& recording, json::CompactWriter& w);
void write_hotkey_settings_entry(const std::vector<HotkeyBinding>& bindings, json::CompactWriter& w);
void write_transition_settings_entry(const TransitionConfig& transition, json::CompactWriter& w);
void write_recording_settings_entry(const RecordingSettings& recording, std::string& out);
void write_hotkey_settings_entry(const std::vector<HotkeyBinding>& bindings, std::string& out);
void write_transition_settings_entry(const TransitionConfig& transition, std::string& out);

// The AI side-process status object: "configured", "executable" (or null),
// "available", "custom_args".
void write_ai_sidecar_status_json(const AiSidecarStatus& status, json::CompactWriter& w);
void write_ai_sidecar_status_json(const AiSidecarStatus& status, std::string& out);
// The "ai_sidecar" member of the runtime diagnostics.
void write_ai_sidecar_diagnostics_entry(const AiSidecarStatus& status, json::CompactWriter& w);
void write_ai_sidecar_diagnostics_entry(const AiSidecarStatus& status, std::string& out);

// The member `key` ("screen" or "window") with the readiness object.
void write_capture_readiness_json(std::string_view key, const CaptureReadiness& readiness, json::CompactWriter& w);
void write_capture_readiness_json(std::string_view key, const CaptureReadiness& readiness, std::string& out);

}  // namespace orvex
