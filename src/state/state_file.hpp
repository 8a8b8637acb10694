// The state file: the per-user folder "orvex", state.json in it, the atomic
// save of the whole AppState and its load at start-up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "platform/sys/file_lock.hpp"
#include "state/model.hpp"

namespace orvex {

// <base>/orvex: the studio's own folder (state.json, auth.json, diagnostics/).
std::filesystem::path studio_folder_path();

// <base>/orvex/state.json, where <base> is $APPDATA when it is set (an empty
// value gives a relative path), else the platform's roaming application-data
// folder, else ".". Read afresh at every call; creates nothing.
std::filesystem::path state_file_path();

// <base>/orvex/diagnostics; creates nothing.
std::filesystem::path diagnostics_dir();

// The studio's claim on its state folder for the life of the process: an
// flock on "instance.lock" in it, dropped when the process ends or dies.
class StateFolderHold {
 public:
  explicit StateFolderHold(std::optional<platform::sys::ExclusiveFileLock> lock)
      : lock_(lock ? std::make_unique<platform::sys::ExclusiveFileLock>(std::move(*lock)) : nullptr) {}

 private:
  std::unique_ptr<platform::sys::ExclusiveFileLock> lock_;  // none when the folder could not be made
};

// The start-up step before anything is loaded: refuses a state folder or a
// key folder that is not the user's own (platform/sys/private_files'
// check_own_folder, before a byte in it is read or written), makes the state
// folder (0700) when missing, and takes its lock without waiting. Another
// process holding it: "Another ORVEX is running with this state folder
// (<absolute folder>)." and nothing in the folder is changed. A folder that
// cannot be made or locked (a file in its place) is warned about and the
// start goes on without the hold: no save can succeed there. Once held, the
// temporaries that killed saves left (".state.json.<pid>-<n>.tmp",
// ".auth.json.<pid>-<n>.tmp") are removed.
Result<StateFolderHold> hold_state_folder();

// The whole state as it goes into state.json (stream keys and urls that carry
// credentials in protected form; an unreadable key or url as it was stored),
// numbered in the order the snapshots were taken.
struct StateSnapshot {
  std::filesystem::path path;  // state_file_path() when it was taken
  std::string text;
  std::uint64_t sequence = 0;
};

// Takes the snapshot; the caller holds the AppState lock. Touches no file.
Result<StateSnapshot> snapshot_app_state(const AppState& state);

// Writes a snapshot onto its state file by platform/sys/private_files'
// whole-file write (a temporary beside it, synced, then renamed), creating
// the folder (0700) when missing and refusing one that is not the user's own.
// Saves take turns within the process and, through an flock on "state.lock"
// in the folder, with other processes; neither turn is waited for longer than
// ExclusiveFileLock::kPatience in all. Still waiting then: "the state file is
// busy: <why>; the change is kept and the next save writes it". A save made
// while another one of the same file waits for the lock or writes hands its
// snapshot to that one, which writes the newest it was handed, and answers
// with that one's outcome (a save never waits behind a wait). A snapshot
// older than one already written to the same file is passed over (success).
// On failure state.json keeps its previous content and the error carries the
// system's text. Call it without holding the AppState lock.
Result<void> write_state_snapshot(const StateSnapshot& snapshot);

// Takes the snapshot and writes it; while a DeferredStateSaves is current on
// this thread, the snapshot goes to its writer instead.
Result<void> save_app_state(const AppState& state);

// The saves that a DeferredStateSaves was given, written one after the other
// on a thread of their own (the latest snapshot last), from the moment the
// first was given. Moved to whoever answers the call; dropping it waits for
// the writes.
class PendingStateSaves {
 public:
  PendingStateSaves();
  ~PendingStateSaves();
  PendingStateSaves(PendingStateSaves&& other) noexcept;
  PendingStateSaves& operator=(PendingStateSaves&& other) noexcept;
  PendingStateSaves(const PendingStateSaves&) = delete;
  PendingStateSaves& operator=(const PendingStateSaves&) = delete;

  // Whether any save was given.
  bool any() const { return writer_ != nullptr; }
  // Waits until every snapshot given is written or refused, and ends the
  // thread; the outcome of the last write (success when there was none).
  // The same outcome again at a later call.
  Result<void> wait();

 private:
  friend class DeferredStateSaves;
  struct Writer;
  void give(StateSnapshot snapshot);
  std::unique_ptr<Writer> writer_;
};

// While it exists, the saves made on its thread are handed to a writer of
// their own rather than written where they are made, so that a command body
// never waits for the file while it holds the state or engine lock, and its
// save's wait for the file's lock runs beside the rest of the body: whoever
// runs the body takes the pending writes and answers the call once they are
// done. The writer takes none of the body's locks.
class DeferredStateSaves {
 public:
  DeferredStateSaves();
  ~DeferredStateSaves();
  DeferredStateSaves(const DeferredStateSaves&) = delete;
  DeferredStateSaves& operator=(const DeferredStateSaves&) = delete;

  void keep(StateSnapshot snapshot);
  // The writes given so far; the saves made after it start afresh.
  PendingStateSaves take();

 private:
  DeferredStateSaves* outer_;
  PendingStateSaves pending_;
};

// Removes what a killed creation of the key file left behind, then reads
// state.json, only when it is a regular file of the user's of at most 256 MiB. An id given
// more than once stays with its first scene (source) and the later ones get
// fresh ids, each with a warning naming both, so every command acts on
// exactly one (the same source id in two scenes is one source both show, and
// stays). A stream key that cannot be turned back is
// kept as stored (RtmpTarget::unreadable_key), with one warning. On any
// failure logs "Could not load saved state (<error>), using defaults", keeps
// an existing unreadable file (whatever its type) aside as
// "state.json.unreadable-<UTC time>" ("-2", "-3", ... after it when taken; an
// earlier copy is never replaced) and answers the first-run state.
AppState load_app_state_at_startup();

}  // namespace orvex
