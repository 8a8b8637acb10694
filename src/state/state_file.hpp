// The state file: the per-user folder "orvex", state.json in it, the atomic
// save of the whole AppState and its load at start-up.
#pragma once

#include <filesystem>

#include "base/result.hpp"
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

// Writes the whole state onto state.json (stream keys and urls that carry
// credentials in protected form; an unreadable key or url as it was stored)
// by platform/sys/private_files' whole-file write: a temporary beside it,
// synced, then renamed.
// Creates the folder (0700) when missing; the file is private to the user
// (0600). On failure state.json keeps its previous content and the error
// carries the system's text. Saves are serialised within the process and,
// through an flock on "state.lock" in the folder, across processes.
Result<void> save_app_state(const AppState& state);

// Removes what a killed creation of the key file left behind, then reads
// state.json, only when it is a regular file of at most 256 MiB. An id given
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
