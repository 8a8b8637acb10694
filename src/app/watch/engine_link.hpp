// The shell's link to the studio's own media engine: how start-up creates it,
// what the background tasks and the source listing read of it, and how the
// window's close ends its ffmpeg children.
#pragma once

#include <chrono>
#include <memory>

#include "app/cli.hpp"
#include "app/watch/engine_hooks.hpp"
#include "app/shared_state.hpp"

namespace orvex {

MediaEngineHooks media_engine_hooks();

// The inventory that `--list-sources` reports: a media engine made for the
// given state.
Result<std::unique_ptr<CaptureInventory>> make_engine_inventory(AppStateHandle state);

// Ends the engine's ffmpeg children under the engine write lock: the live
// pipeline at once, a running recording once its file is finished.
void stop_engine_children(EngineSlot& engine, std::chrono::milliseconds recording_limit = std::chrono::seconds(15));

}  // namespace orvex
