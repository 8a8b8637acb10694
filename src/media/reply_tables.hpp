// The tables of the media records that commands answer with (and that the
// diagnostics file holds): each record's keys in declaration order, written
// by state/record_writing.hpp. A value the reply derives from the record is a
// computed member.
#pragma once

#include <array>
#include <string_view>

#include "media/ai_sidecar_status.hpp"
#include "media/audio_device_info.hpp"
#include "media/camera_info.hpp"
#include "media/capture/capture_target_info.hpp"
#include "media/capture_readiness.hpp"
#include "media/ffmpeg_probe.hpp"
#include "media/stream_status.hpp"
#include "state/record_schema.hpp"

namespace orvex::schema {

// The array size is written out, so a fifth name does not compile, while a missing one would leave
// an empty view in the last slot. Position is all that ties a name to its value: "offline" is
// entry 0 and "degraded" entry 3.
template <>
struct EnumNames<StreamHealth> {
  static constexpr std::array<std::string_view, 4> value{"offline", "healthy", "recovering", "degraded"};
};

// Each key is a string literal next to a member pointer. Renaming a field therefore breaks the
// build here, but the key that readers see changes only when the literal is edited.
template <>
struct RecordTable<StreamStatus> {
  static constexpr auto value = record<StreamStatus>(
      "struct StreamStatus",
      member("live", &StreamStatus::live),
      member("health", &StreamStatus::health),
      member("bitrate_kbps", &StreamStatus::bitrate_kbps),
      member("frames_sent", &StreamStatus::frames_sent),
      member("dropped_frames", &StreamStatus::dropped_frames),
      member("reconnect_count", &StreamStatus::reconnect_count),
      member("last_reconnect_secs_ago", &StreamStatus::last_reconnect_secs_ago),
      member("degraded_silent_audio", &StreamStatus::degraded_silent_audio),
      member("degraded_software_codec", &StreamStatus::degraded_software_codec),
      member("duration_secs", &StreamStatus::duration_secs),
      member("rtmp_url", &StreamStatus::rtmp_url));
};

// All but the last entry read a stored field.
template <>
struct RecordTable<FfmpegStatus> {
  // encoder_kind is worked out from hw_encoder when the record is read, so the two keys of one
  // answer cannot disagree. The lambda captures nothing, which lets it stand in a constexpr table.
  static constexpr auto value = record<FfmpegStatus>(
      "struct FfmpegStatus",
      member("found", &FfmpegStatus::found),
      member("version", &FfmpegStatus::version),
      member("x11grab", &FfmpegStatus::x11grab),
      member("pipewire", &FfmpegStatus::pipewire),
      member("hw_encoder", &FfmpegStatus::hw_encoder),
      computed<FfmpegStatus>("encoder_kind", [](const FfmpegStatus& s) { return encoder_kind(s.hw_encoder); }));
};

// The label and the type argument are written separately, so renaming the struct means changing
// both.
template <>
struct RecordTable<AudioDeviceInfo> {
  static constexpr auto value = record<AudioDeviceInfo>(
      "struct AudioDeviceInfo",
      member("id", &AudioDeviceInfo::id),
      member("name", &AudioDeviceInfo::name),
      member("sample_rate", &AudioDeviceInfo::sample_rate),
      member("channels", &AudioDeviceInfo::channels));
};

// The resolutions go out whole under one key, unlike a capture target's size, which is split into
// width and height.
template <>
struct RecordTable<CameraInfo> {
  static constexpr auto value = record<CameraInfo>(
      "struct CameraInfo",
      member("id", &CameraInfo::id),
      member("name", &CameraInfo::name),
      member("resolutions", &CameraInfo::resolutions));
};

// The table is a compile-time constant, so it can be used during static initialization without any
// ordering concern.
template <>
struct RecordTable<CaptureTargetInfo> {
  static constexpr auto value = record<CaptureTargetInfo>(
      "struct CaptureTargetInfo",
      member("id", &CaptureTargetInfo::id),
      member("name", &CaptureTargetInfo::name),
      member("width", &CaptureTargetInfo::width),
      member("height", &CaptureTargetInfo::height));
};

// configured and available are separate keys read from separate fields; nothing here derives one
// from the other.
template <>
struct RecordTable<AiSidecarStatus> {
  static constexpr auto value = record<AiSidecarStatus>(
      "struct AiSidecarStatus",
      member("configured", &AiSidecarStatus::configured),
      member("executable", &AiSidecarStatus::executable),
      member("available", &AiSidecarStatus::available),
      member("custom_args", &AiSidecarStatus::custom_args));
};

// ready is passed on as stored, not computed from the permission, target or blocker fields, so
// whoever fills the record has to keep them consistent.
template <>
struct RecordTable<CaptureReadiness> {
  static constexpr auto value = record<CaptureReadiness>(
      "struct CaptureReadiness",
      member("ready", &CaptureReadiness::ready),
      member("permission_required", &CaptureReadiness::permission_required),
      member("permission_granted", &CaptureReadiness::permission_granted),
      member("targets_detected", &CaptureReadiness::targets_detected),
      member("summary", &CaptureReadiness::summary),
      member("blockers", &CaptureReadiness::blockers));
};

}  // namespace orvex::schema
