#include "state/state_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <ctime>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/log.hpp"
#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "platform/secrets/protect.hpp"
#include "platform/sys/fd_io.hpp"
#include "platform/sys/file_lock.hpp"
#include "platform/sys/folders.hpp"
#include "platform/sys/private_files.hpp"
#include "state/record_writers.hpp"
#include "state/stream_keys.hpp"

namespace orvex {
namespace fs = std::filesystem;
namespace {

// The per-user base folder. "APPDATA" wins when it is set and valid UTF-8,
// even when empty (the paths then come out relative). Without it, the
// roaming application-data folder is the XDG config home ($XDG_CONFIG_HOME,
// else $HOME/.config); "." only when neither is known. An APPDATA that is not
// valid UTF-8 counts as unset, as the studio has always treated it.
fs::path base_folder() {
  if (const char* appdata = std::getenv("APPDATA"); appdata && utf8::is_valid(appdata)) return fs::path(appdata);
  if (auto config = platform::sys::config_home()) return *config;
  return fs::path(".");
}

fs::path studio_folder() { return base_folder() / "orvex"; }

// Reads at most this much of state.json; a larger file counts as unreadable.
constexpr std::size_t kMaxStateFileBytes = std::size_t{256} << 20;

// An id that the file gives more than once stays with its first holder; every
// later holder gets a fresh id and a warning names both, so that a command
// acts on exactly one. Scene ids are unique among the scenes and source ids
// within each scene; the same source id in two scenes is one source that
// both show, and stays. Filter ids are left as they are.
Result<void> give_repeated_ids_fresh_ones(AppState& state) {
  std::unordered_set<std::string> scene_ids;
  for (Scene& scene : state.scenes) {
    if (!scene_ids.insert(scene.id).second) {
      auto fresh = new_uuid_v4();
      if (!fresh) return std::move(fresh).error();
      log::warn(log::kProgramLogTarget,
                "The state file gives the scene id '{}' more than once; the scene '{}' "
                "there now has the id {}",
                scene.id, scene.name, *fresh);
      scene.id = std::move(*fresh);
      scene_ids.insert(scene.id);
    }
    std::unordered_set<std::string> source_ids;
    for (SceneSource& source : scene.sources) {
      if (source_ids.insert(source.id).second) continue;
      auto fresh = new_uuid_v4();
      if (!fresh) return std::move(fresh).error();
      log::warn(log::kProgramLogTarget,
                "The state file gives the source id '{}' more than once in the scene '{}'; "
                "the source '{}' there now has the id {}",
                source.id, scene.name, source.name, *fresh);
      source.id = std::move(*fresh);
      source_ids.insert(source.id);
    }
  }
  return success();
}

Result<AppState> read_state_file(const fs::path& path) {
  // A FIFO cannot stall the start, and a device (or a link to one) is never read without end.
  auto bytes = platform::sys::read_regular_file(path, kMaxStateFileBytes);
  if (!bytes) return std::move(bytes).error();
  auto state = AppState::from_json_text(*bytes);
  if (!state) return std::move(state).error();
  if (auto unique = give_repeated_ids_fresh_ones(*state); !unique) return std::move(unique).error();
  unprotect_stream_keys(state->settings);
  return state;
}

std::string utc_digits_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

// Renames `from` to `to` unless `to` exists; false with errno EEXIST when it
// does. A file system without the no-replace rename gets a check before a
// plain rename.
bool rename_without_replacing(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

// Moves a state file that exists but could not be loaded out of the way, so
// that the first save of this run does not destroy what may still be
// recovered by hand. A missing file (first run) has nothing to keep. An
// earlier kept copy is never replaced: a name that is taken (two starts in
// one second) gets "-2", "-3", ... after it.
void keep_unreadable_file(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  fs::path first = path;
  first += ".unreadable-" + utc_digits_now();
  fs::path kept = first;
  int err = 0;
  for (int n = 2;; ++n) {
    if (rename_without_replacing(path, kept)) {
      log::warn(log::kProgramLogTarget, "Kept the unreadable state file as {}", kept.string());
      return;
    }
    err = errno;
    if (err != EEXIST || n > 10000) break;
    kept = first;
    kept += "-" + std::to_string(n);
  }
  log::warn(log::kProgramLogTarget, "Could not keep the unreadable state file {} ({})", path.string(),
            os_error_text(err));
}

}  // namespace

fs::path studio_folder_path() { return studio_folder(); }

fs::path state_file_path() { return studio_folder() / "state.json"; }

fs::path diagnostics_dir() { return studio_folder() / "diagnostics"; }

Result<void> save_app_state(const AppState& state) {
  // Callers may hold the state lock shared, so two saves can meet here; each
  // writes its whole snapshot through the one temporary file in turn.
  static std::mutex save_mutex;
  std::lock_guard lock(save_mutex);

  const fs::path path = state_file_path();
  const fs::path dir = path.parent_path();
  if (!dir.empty()) {
    if (auto made = platform::sys::make_private_folders(dir); !made) return made;
  }

  auto keys = stored_stream_keys(state.settings);
  if (!keys) return std::move(keys).error();
  auto urls = stored_target_urls(state.settings);
  if (!urls) return std::move(urls).error();
  std::string text;
  bool urls_as_held = true;
  for (std::size_t i = 0; i < urls->size(); ++i) urls_as_held = urls_as_held && (*urls)[i] == state.settings.rtmp_targets[i].url;
  if (urls_as_held) {
    text = write_app_state_pretty(state, *keys);
  } else {
    // A url that carries credentials goes into the file protected.
    AppState stored = state;
    for (std::size_t i = 0; i < urls->size(); ++i) stored.settings.rtmp_targets[i].url = std::move((*urls)[i]);
    text = write_app_state_pretty(stored, *keys);
  }

  // Another process saving into the same folder (a second studio, a tool
  // that runs commands) takes the same lock, so the saves of both land on
  // state.json in turn.
  auto folder_lock = platform::sys::ExclusiveFileLock::acquire(dir / "state.lock");
  if (!folder_lock) return std::move(folder_lock).error();
  return platform::sys::write_private_file(path, text);
}

AppState load_app_state_at_startup() {
  // A start killed while it made the key file leaves its temporary behind.
  secrets::tidy_key_storage();
  const fs::path path = state_file_path();
  auto loaded = read_state_file(path);
  if (loaded) return std::move(*loaded);
  log::warn(log::kProgramLogTarget, "Could not load saved state ({}), using defaults", loaded.message());
  keep_unreadable_file(path);
  return AppState::default_state();
}

}  // namespace orvex
