// Stream diagnostics files: a pretty JSON snapshot of the stream status, the
// performance figures and the output configuration, written as
// "stream_diag_<unix seconds>.json" into the diagnostics folder (the 40
// newest are kept), listed (the 30 newest) and read back, only from inside
// that folder. A file is written under a temporary name and renamed into
// place, so a link planted at its name is replaced, never followed; a read
// takes only a regular file of at most 1 MiB and never waits on a FIFO.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/watch/perf_sampler.hpp"
#include "app/shared_state.hpp"
#include "base/result.hpp"
#include "media/publish/stream_status.hpp"
#include "state/model.hpp"
#include "state/record_schema.hpp"
#include "state/record_tables.hpp"

namespace orvex {

inline constexpr std::size_t kKeptDiagnosticsFiles = 40;
inline constexpr std::size_t kListedDiagnosticsFiles = 30;
inline constexpr const char* kOutsideDiagnosticsDir = "Diagnostics file is outside the allowed directory";
inline constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

struct StreamDiagnosticsApp {
  std::string active_scene_id;
  std::size_t scene_count = 0;
  OutputSettings output;
  std::vector<std::string> rtmp_target_labels;
};

struct StreamDiagnosticsReport {
  std::uint64_t generated_at_epoch = 0;
  StreamStatus stream;  // rtmp_url with the stream key masked
  PerfMetrics performance;
  StreamDiagnosticsApp app;
};

}  // namespace orvex

namespace orvex::schema {

template <>
struct RecordTable<StreamDiagnosticsApp> {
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

namespace orvex {

// The file's text: two-space indent, keys in ascending byte order at every
// depth, no final line break; the floats widened to 64 bits. The records are
// written from the tables above by the writers of the replies, which keep
// the declaration order: the page reads the replies in their order, and the
// stored files have always had sorted keys, so each keeps its own order.
std::string stream_diagnostics_text(const StreamDiagnosticsReport& report);

// "stream_diag_<seconds>.json"
std::string stream_diagnostics_file_name(std::uint64_t seconds);
// Whether a folder entry is a diagnostics file by its name (case-sensitive).
bool is_stream_diagnostics_name(std::string_view name);

struct DiagnosticsFileEntry {
  std::filesystem::path path;  // the folder joined with the entry's name
  std::filesystem::file_time_type written;
};

// The matching entries of `dir`, newest first (ties in listing order); the
// error of opening the folder listing.
Result<std::vector<DiagnosticsFileEntry>> sorted_stream_diag_files(const std::filesystem::path& dir);

// Deletes what lies beyond the `keep` newest entries, never `written` (which
// counts as one of them); failed deletions are ignored.
void prune_stream_diag_files(const std::vector<DiagnosticsFileEntry>& sorted, const std::filesystem::path& written,
                             std::size_t keep = kKeptDiagnosticsFiles);

// The commands' work: the written file's path; the newest paths; a file's text.
Result<std::string> write_stream_diagnostics(const MediaEngine& engine, const SharedState& shared);
Result<std::vector<std::string>> list_stream_diagnostics_files();
Result<std::string> read_stream_diagnostics_file(const std::string& path);

}  // namespace orvex
