/*
 * Saves snapshots of the stream, the performance numbers and a few facts of the app as JSON files
 * in one folder, and lists and reads them back. The folder itself is the only record of what was
 * saved: the writer builds a name from a fixed pattern, and listing and pruning recognise files by
 * that same pattern. Each of the three commands creates the folder before using it. Reading takes
 * a path from the caller, so it resolves that path and refuses it unless it lies inside the
 * folder.
 */
#include "app/commands/stream_diagnostics.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>

#include "app/commands/command_families.hpp"
#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "media/engine/media_engine.hpp"
#include "platform/sys/fd_io.hpp"
#include "platform/sys/private_files.hpp"
#include "platform/sys/unique_fd.hpp"
#include "state/json_writer.hpp"
#include "state/record_writing.hpp"
#include "state/state_file.hpp"

namespace orvex {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "stream_diag_";
constexpr std::string_view kExtension = ".json";

Result<void> create_folder(const fs::path& dir) { return platform::sys::make_private_folders(dir); }

// Diagnostics files are a few kilobytes; anything far larger is not one.
constexpr std::size_t kMaxDiagnosticsFileBytes = std::size_t{1} << 20;

// A refusal by the reader gets "Diagnostics file is " put before its reason; other errors pass
// through as they are. Text that is not valid UTF-8 is refused, not repaired.
Result<std::string> read_whole_file(const fs::path& path) {
  auto text = platform::sys::read_regular_file(path, kMaxDiagnosticsFileBytes);
  if (!text) {
    const std::string& why = text.message();
    return fail(text.kind() == ErrorKind::refused ? "Diagnostics file is " + why : why);
  }
  if (!utf8::is_valid(*text)) return fail(kNotUtf8);
  return text;
}

// Resolves symbolic links and ".." on disk. The path must exist, so a missing file already fails
// here.
Result<fs::path> canonical_path(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return fail(os_error_text(ec.value()));
  return resolved;
}

// Whether `inner` begins with every component of `folder`.
bool lies_within(const fs::path& inner, const fs::path& folder) {
  // Compares whole components, not text: "/a/diag2/x" is not within "/a/diag", though the text
  // begins the same. Nothing is resolved here, so both paths must already be canonical. The folder
  // itself counts as within.
  auto i = inner.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++i) {
    // A trailing separator reads as an empty last component.
    if (f->empty() && std::next(f) == folder.end()) break;
    if (i == inner.end() || *i != *f) return false;
  }
  return true;
}

std::uint64_t unix_seconds_now() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which would turn into a huge number when made
  // unsigned; it reads as 0.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace

std::string stream_diagnostics_text(const StreamDiagnosticsReport& r) {
  std::string out;
  json::PrettyWriter w(out);
  schema::write_value(w, r, {schema::KeyOrder::ascending, true});
  return out;
}

// For example, 1700000000 gives "stream_diag_1700000000.json". `is_stream_diagnostics_name` must
// go on accepting what is built here, or new files would be neither listed nor pruned.
std::string stream_diagnostics_file_name(std::uint64_t seconds) {
  return std::string(kPrefix) + std::to_string(seconds) + std::string(kExtension);
}

// The part between prefix and extension is not checked, so "stream_diag_abc.json" passes too.
bool is_stream_diagnostics_name(std::string_view name) {
  return name.size() >= kPrefix.size() && name.starts_with(kPrefix) && name.ends_with(kExtension);
}

// Newest first by the file's last write time, not by the number in its name. Files with equal
// times stay in the order the folder gave them.
Result<std::vector<DiagnosticsFileEntry>> sorted_stream_diag_files(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(os_error_text(ec.value()));
  std::vector<DiagnosticsFileEntry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error part way ends the walk and keeps the entries found so far; only a folder that
    // cannot be opened fails the call.
    if (ec) break;
    const auto& entry = *it;
    if (!is_stream_diagnostics_name(utf8::lossy(entry.path().filename().string()))) continue;
    std::error_code time_ec;
    auto written = entry.last_write_time(time_ec);
    if (time_ec) continue;  // unreadable entries are skipped
    entries.push_back({dir / entry.path().filename(), written});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const DiagnosticsFileEntry& a, const DiagnosticsFileEntry& b) { return a.written > b.written; });
  return entries;
}

// Expects the list newest first. With keep = 3 and the files new, a, b, c, where `new` was just
// written, the count starts at 1, a and b raise it to 3, and c is deleted. The path comparison
// works because both sides are built as the folder joined with a file name.
void prune_stream_diag_files(const std::vector<DiagnosticsFileEntry>& sorted, const fs::path& written,
                             std::size_t keep) {
  // The file just written is kept whatever its time says; it takes one place.
  std::size_t kept = 1;
  for (const auto& entry : sorted) {
    if (entry.path == written) continue;
    if (kept < keep) {
      ++kept;
      continue;
    }
    (void)::unlink(entry.path.c_str());  // a folder stays; a failure is ignored
  }
}

// Gathers the report, writes it, then prunes, so older files are deleted only after the new one is
// on disk. Answers the path of the new file.
Result<std::string> write_stream_diagnostics(const MediaEngine& engine, const SharedState& shared) {
  StreamDiagnosticsReport report;
  report.stream = engine.stream_status();  // its url with a key carried in it masked
  report.performance = perf_metrics(*shared.perf);
  // The lock covers only the copying; all file work comes after it. Of the stream targets only the
  // labels are taken, not their urls.
  shared.app_state->read([&](const AppState& s) {
    report.app.active_scene_id = s.active_scene_id;
    report.app.scene_count = s.scenes.size();
    report.app.output = s.settings.output;
    for (const auto& target : s.settings.rtmp_targets) report.app.rtmp_target_labels.push_back(target.label);
    return 0;
  });
  report.generated_at_epoch = unix_seconds_now();

  const fs::path dir = diagnostics_dir();
  if (auto created = create_folder(dir); !created) return created.error();
  const std::string name = stream_diagnostics_file_name(report.generated_at_epoch);
  const fs::path path = dir / name;
  if (auto wrote = platform::sys::write_private_file(path, stream_diagnostics_text(report)); !wrote) return wrote.error();
  auto sorted = sorted_stream_diag_files(dir);
  if (!sorted) return sorted.error();
  prune_stream_diag_files(*sorted, path);
  return utf8::lossy(path.string());
}

// Creating the folder first makes a listing before the first export answer an empty list, not an
// error. At most `kListedDiagnosticsFiles` paths are given, newest first.
Result<std::vector<std::string>> list_stream_diagnostics_files() {
  const fs::path dir = diagnostics_dir();
  if (auto created = create_folder(dir); !created) return created.error();
  auto sorted = sorted_stream_diag_files(dir);
  if (!sorted) return sorted.error();
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < sorted->size() && i < kListedDiagnosticsFiles; ++i)
    paths.push_back(utf8::lossy((*sorted)[i].path.string()));
  return paths;
}

// Both paths are resolved before they are compared, so a link inside the folder that points
// elsewhere is refused. The resolved path is also the one that is read, not the text the caller
// sent.
Result<std::string> read_stream_diagnostics_file(const std::string& path) {
  auto file = canonical_path(path);
  if (!file) return file.error();
  const fs::path dir = diagnostics_dir();
  if (auto created = create_folder(dir); !created) return created.error();
  auto folder = canonical_path(dir);
  if (!folder) return folder.error();
  if (!lies_within(*file, *folder)) return fail(kOutsideDiagnosticsDir);
  return read_whole_file(*file);
}

namespace {

Result<JsonValue> list_diagnostics_files() {
  auto paths = list_stream_diagnostics_files();
  if (!paths) return std::move(paths).error();
  return JsonValue(*paths);
}

constexpr ArgSpec kPath[] = {{"path", ArgType::string}};

}  // namespace

// The export is the only row that reads the engine, for the stream's status; the other two work on
// the folder alone.
std::span<const CommandSpec> stream_diagnostics_commands() {
  static constexpr CommandSpec kRows[] = {
      command_row<write_stream_diagnostics>("export_stream_diagnostics", {}, EngineUse::read),
      command_row<list_diagnostics_files>("list_stream_diagnostics_files", {}, EngineUse::none),
      command_row<read_stream_diagnostics_file>("read_stream_diagnostics_file", kPath, EngineUse::none),
  };
  return kRows;
}

}  // namespace orvex
