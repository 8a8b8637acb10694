// How a body reaches the media engine: under the engine slot's shared lock
// (listings, readiness, status) or its exclusive lock (changes). Without an
// engine the command answers "command not available: <name>".
#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>

#include "app/dispatcher.hpp"

namespace orvex {

template <class F>
auto call_engine(F& f, MediaEngine& engine) -> Result<std::invoke_result_t<F, MediaEngine&>> {
  if constexpr (std::is_void_v<std::invoke_result_t<F, MediaEngine&>>) {
    f(engine);
    return success();
  } else {
    return f(engine);
  }
}

template <class F>
auto with_engine_shared(const CommandContext& ctx, F&& f) -> Result<std::invoke_result_t<F, MediaEngine&>> {
  EngineSlot& slot = *ctx.shared.engine;
  std::shared_lock lock(slot.mutex());
  if (!slot.present()) return fail(not_available_text(ctx.spec.name));
  return call_engine(f, *slot.get());
}

template <class F>
auto with_engine_exclusive(const CommandContext& ctx, F&& f) -> Result<std::invoke_result_t<F, MediaEngine&>> {
  EngineSlot& slot = *ctx.shared.engine;
  std::unique_lock lock(slot.mutex());
  if (!slot.present()) return fail(not_available_text(ctx.spec.name));
  return call_engine(f, *slot.get());
}

}  // namespace orvex
