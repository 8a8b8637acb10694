#include "state/state_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iterator>
#include <ctime>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "base/log.hpp"
#include "base/named_thread.hpp"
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
  auto bytes = platform::sys::read_own_regular_file(path, kMaxStateFileBytes);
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

namespace {

// The one writer of state.json in this process. One save at a time holds
// the turn (waits for the folder's lock and writes); a save made meanwhile
// for the same file hands its snapshot to it and waits for its outcome: the
// save in turn writes the newest snapshot it was handed, so that a save made
// while another waits for the file takes no longer than that one. A snapshot
// older than the last one written to the same file is not written at all (it
// would undo a newer change).
struct StateWriter {
  std::atomic<std::uint64_t> next_sequence{0};
  std::mutex mutex;
  std::condition_variable settled_changed;
  bool active = false;                  // under `mutex`: a save holds the turn
  fs::path active_path;                 // under `mutex`: the file it writes
  std::optional<StateSnapshot> newest;  // under `mutex`: handed to the save in turn, not yet taken
  std::uint64_t settled = 0;            // under `mutex`: every snapshot up to it has its outcome
  Result<void> outcome;                 // under `mutex`: that outcome
  fs::path written_path;                // under `mutex`
  std::uint64_t written = 0;            // under `mutex`: the sequence of the last snapshot on disk
};

StateWriter& state_writer() {
  static StateWriter writer;
  return writer;
}

// The saves a body makes while it runs are kept here rather than written.
thread_local DeferredStateSaves* t_deferred_saves = nullptr;

Error busy_error(const std::string& why) {
  return fail("the state file is busy: " + why + "; the change is kept and the next save writes it");
}

}  // namespace

Result<StateSnapshot> snapshot_app_state(const AppState& state) {
  auto keys = stored_stream_keys(state.settings);
  if (!keys) return std::move(keys).error();
  auto urls = stored_target_urls(state.settings);
  if (!urls) return std::move(urls).error();
  StateSnapshot snapshot;
  snapshot.path = state_file_path();
  bool urls_as_held = true;
  for (std::size_t i = 0; i < urls->size(); ++i) urls_as_held = urls_as_held && (*urls)[i] == state.settings.rtmp_targets[i].url;
  if (urls_as_held) {
    snapshot.text = write_app_state_pretty(state, *keys);
  } else {
    // A url that carries credentials goes into the file protected.
    AppState stored = state;
    for (std::size_t i = 0; i < urls->size(); ++i) stored.settings.rtmp_targets[i].url = std::move((*urls)[i]);
    snapshot.text = write_app_state_pretty(stored, *keys);
  }
  // Taken last, so that of two snapshots the later one holds the later state
  // (callers hold the state lock, so the state cannot change in between).
  snapshot.sequence = ++state_writer().next_sequence;
  return snapshot;
}

namespace {

using Clock = std::chrono::steady_clock;

// The save in turn: takes the folder's lock, then writes the newest snapshot
// it has been handed by then, and goes on with any handed to it during the
// write. Called and answering with `lock` held; lets it go while it waits.
Result<void> write_in_turn(StateWriter& writer, std::unique_lock<std::mutex>& lock, StateSnapshot current,
                           Clock::time_point deadline) {
  for (;;) {
    lock.unlock();
    Result<void> written = [&]() -> Result<void> {
      const fs::path dir = current.path.parent_path();
      if (!dir.empty()) {
        if (auto made = platform::sys::make_private_folders(dir); !made) return made;
        if (auto own = platform::sys::check_own_folder(dir, "state folder"); !own) return own;
      }
      // Another process saving into the same folder (a tool that runs
      // commands) takes the same lock, so the saves of both land on
      // state.json in turn.
      const fs::path lock_path = dir / "state.lock";
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      auto folder_lock =
          platform::sys::ExclusiveFileLock::try_acquire(lock_path, std::max(left, std::chrono::milliseconds{0}));
      if (!folder_lock) return std::move(folder_lock).error();
      if (!*folder_lock)
        return busy_error(fmt::format("another process has held {} for {} s", lock_path.string(),
                                      platform::sys::ExclusiveFileLock::kPatience.count() / 1000));
      {
        std::lock_guard take(writer.mutex);
        if (writer.newest && writer.newest->sequence > current.sequence) {
          current = std::move(*writer.newest);
          writer.newest.reset();
        }
        if (writer.written_path == current.path && current.sequence <= writer.written) return success();
      }
      if (auto put = platform::sys::write_private_file(current.path, current.text); !put) return put;
      std::lock_guard done(writer.mutex);
      writer.written_path = current.path;
      writer.written = current.sequence;
      return success();
    }();
    lock.lock();
    writer.settled = std::max(writer.settled, current.sequence);
    if (!written && writer.newest) {
      // Those handed in meanwhile share the failure; their changes stay in memory.
      writer.settled = std::max(writer.settled, writer.newest->sequence);
      writer.newest.reset();
    }
    writer.outcome = written;
    if (written && writer.newest) {
      current = std::move(*writer.newest);
      writer.newest.reset();
      writer.settled_changed.notify_all();
      continue;
    }
    writer.active = false;
    writer.settled_changed.notify_all();
    return written;
  }
}

}  // namespace

Result<void> write_state_snapshot(const StateSnapshot& snapshot) {
  const auto deadline = Clock::now() + platform::sys::ExclusiveFileLock::kPatience;
  StateWriter& writer = state_writer();
  std::unique_lock lock(writer.mutex);
  for (;;) {
    if (writer.written_path == snapshot.path && snapshot.sequence <= writer.written) return success();
    if (!writer.active) break;
    if (writer.active_path == snapshot.path) {
      // Handed to the save in turn, which writes the newest it has.
      if (!writer.newest || writer.newest->sequence < snapshot.sequence) writer.newest = snapshot;
      if (writer.settled_changed.wait_until(lock, deadline, [&] { return writer.settled >= snapshot.sequence; }))
        return writer.outcome;
      return busy_error("an earlier save is still waiting for it");
    }
    // The save in turn writes another file: this one waits for the turn.
    if (writer.settled_changed.wait_until(lock, deadline) == std::cv_status::timeout && writer.active)
      return busy_error("an earlier save is still waiting for it");
  }
  writer.active = true;
  writer.active_path = snapshot.path;
  return write_in_turn(writer, lock, snapshot, deadline);
}

Result<void> save_app_state(const AppState& state) {
  auto snapshot = snapshot_app_state(state);
  if (!snapshot) return std::move(snapshot).error();
  if (t_deferred_saves) {
    t_deferred_saves->keep(std::move(*snapshot));
    return success();
  }
  return write_state_snapshot(*snapshot);
}

// One call's writer: the snapshots given wait in `next` (the latest only),
// the thread writes them one after the other until it is closed.
struct PendingStateSaves::Writer {
  std::mutex mutex;
  std::condition_variable wake;
  std::optional<StateSnapshot> next;  // under `mutex`
  bool closed = false;                // under `mutex`
  Result<void> outcome;               // under `mutex`: the last write's
  NamedThread thread;                 // none when it could not start: wait() writes

  // Writes what `next` holds until it is empty and the writer closed.
  void write_given() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return next || closed; });
      if (!next) return;
      StateSnapshot snapshot = std::move(*next);
      next.reset();
      lock.unlock();
      Result<void> written = write_state_snapshot(snapshot);
      lock.lock();
      outcome = std::move(written);
    }
  }
};

PendingStateSaves::PendingStateSaves() = default;

PendingStateSaves::~PendingStateSaves() { (void)wait(); }

PendingStateSaves::PendingStateSaves(PendingStateSaves&& other) noexcept : writer_(std::move(other.writer_)) {}

PendingStateSaves& PendingStateSaves::operator=(PendingStateSaves&& other) noexcept {
  if (this != &other) {
    (void)wait();
    writer_ = std::move(other.writer_);
  }
  return *this;
}

void PendingStateSaves::give(StateSnapshot snapshot) {
  if (!writer_) {
    writer_ = std::make_unique<Writer>();
    Writer* writer = writer_.get();
    auto started = NamedThread::spawn("orvex-state-save", 0, [writer] { writer->write_given(); });
    if (started) writer->thread = std::move(*started);
  }
  {
    std::lock_guard lock(writer_->mutex);
    if (!writer_->next || writer_->next->sequence < snapshot.sequence) writer_->next = std::move(snapshot);
  }
  writer_->wake.notify_one();
}

Result<void> PendingStateSaves::wait() {
  if (!writer_) return success();
  {
    std::lock_guard lock(writer_->mutex);
    writer_->closed = true;
  }
  writer_->wake.notify_one();
  if (writer_->thread.joinable()) {
    writer_->thread.join();
  } else {
    writer_->write_given();  // no thread could start: written here
  }
  std::lock_guard lock(writer_->mutex);
  return writer_->outcome;
}

DeferredStateSaves::DeferredStateSaves() : outer_(t_deferred_saves) { t_deferred_saves = this; }

DeferredStateSaves::~DeferredStateSaves() { t_deferred_saves = outer_; }

void DeferredStateSaves::keep(StateSnapshot snapshot) { pending_.give(std::move(snapshot)); }

PendingStateSaves DeferredStateSaves::take() { return std::move(pending_); }

Result<StateFolderHold> hold_state_folder() {
  if (auto keys = secrets::check_key_storage_folder(); !keys) return keys.error();
  const fs::path dir = studio_folder();
  const fs::path folder = dir.empty() ? fs::path(".") : dir;
  // Looked at before anything is made, read or locked in it.
  if (auto own = platform::sys::check_own_folder(folder, "state folder"); !own) return own.error();
  // A folder that cannot be made (a file in its place, say) holds nothing
  // that a second studio could overwrite: its saves fail with their reason.
  auto unheld = [&](const std::string& why) {
    log::warn(log::kProgramLogTarget, "Could not hold the state folder {} for this run ({})",
              folder.string(), why);
    return StateFolderHold(std::nullopt);
  };
  if (auto made = platform::sys::make_private_folders(folder); !made) return unheld(made.message());
  if (auto own = platform::sys::check_own_folder(folder, "state folder"); !own) return own.error();
  auto held = platform::sys::ExclusiveFileLock::try_acquire(folder / "instance.lock", std::chrono::milliseconds{0});
  if (!held) return unheld(held.message());
  if (!*held) {
    std::error_code ec;
    fs::path shown = fs::absolute(folder, ec);
    return fail(fmt::format("Another ORVEX is running with this state folder ({}).",
                            (ec ? folder : shown.lexically_normal()).string()));
  }
  // No other studio writes here now: what killed saves left can go.
  if (std::size_t removed = platform::sys::remove_left_temporaries(folder, {"state.json", "auth.json"}))
    log::info(log::kProgramLogTarget, "Removed {} unfinished save{} left by an interrupted run", removed,
              removed == 1 ? "" : "s");
  return StateFolderHold(std::move(*held));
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
