// The tables of the app's reply records and of the diagnostics file's
// report, written by state/record_writing.hpp: the replies in declaration
// order, the diagnostics file in ascending key order (see
// app/commands/stream_diagnostics.hpp).
#pragma once

#include <optional>

#include "app/commands/stream_diagnostics.hpp"
#include "app/watch/perf_sampler.hpp"
#include "media/engine/media_engine.hpp"
#include "media/ffmpeg/ffmpeg_probe.hpp"
#include "media/publish/stream_status.hpp"
#include "state/record_schema.hpp"
#include "state/record_tables.hpp"

namespace orvex::schema {

// Key and field are paired by hand: the compiler checks that the field exists, not that the text
// fits it, so renaming a field leaves its key as it was. Code that writes one of these records
// must see its table first, because C++ wants an explicit specialization declared before a use
// that would instantiate the template.
template <>
struct RecordTable<PerfMetrics> {
  // `gpu_percent` has no field behind it: its lambda ignores the record and answers an empty
  // optional, so the key keeps its place without a figure.
  static constexpr auto value = record<PerfMetrics>(
      "struct PerfMetrics",
      member("cpu_percent", &PerfMetrics::cpu_percent),
      member("ram_mb", &PerfMetrics::ram_mb),
      member("fps", &PerfMetrics::fps),
      member("encode_ms", &PerfMetrics::encode_ms),
      // No GPU figure is measured here.
      computed<PerfMetrics>("gpu_percent", [](const PerfMetrics&) { return std::optional<float>(); }));
};

// The normal and the held reply of get_recording_status both come from this table, so a row added,
// dropped or moved changes both.
template <>
struct RecordTable<RecordingStatus> {
  static constexpr auto value = record<RecordingStatus>(
      "struct RecordingStatus",
      member("active", &RecordingStatus::active),
      member("path", &RecordingStatus::path),
      member("duration_secs", &RecordingStatus::duration_secs),
      member("frames_written", &RecordingStatus::frames_written),
      member("frames_dropped", &RecordingStatus::frames_dropped));
};

template <>
struct RecordTable<StreamDiagnosticsApp> {
  // A field added to the struct needs its own row here to be part of the record.
  static constexpr auto value = record<StreamDiagnosticsApp>(
      "struct StreamDiagnosticsApp",
      member("active_scene_id", &StreamDiagnosticsApp::active_scene_id),
      member("scene_count", &StreamDiagnosticsApp::scene_count),
      member("output", &StreamDiagnosticsApp::output),
      member("rtmp_target_labels", &StreamDiagnosticsApp::rtmp_target_labels));
};

template <>
struct RecordTable<StreamDiagnosticsReport> {
  static constexpr auto value = record<StreamDiagnosticsReport>(
      "struct StreamDiagnosticsReport",
      member("generated_at_epoch", &StreamDiagnosticsReport::generated_at_epoch),
      member("stream", &StreamDiagnosticsReport::stream),
      member("performance", &StreamDiagnosticsReport::performance),
      member("app", &StreamDiagnosticsReport::app));
};

}  // namespace orvex::schema
