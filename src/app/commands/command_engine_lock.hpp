// The engine step of a body that changes the engine: the engine lock taken
// exclusively around it (the state lock is never held meanwhile), or
// "command not available: <name>" while no engine exists.
#pragma once

#include <mutex>
#include <utility>

#include "app/dispatcher.hpp"

namespace orvex {

inline Result<std::string> null_reply(Result<void> done) {
  if (!done) return std::move(done).error();
  return json_null();
}

template <class F>
auto with_engine_write(const CommandContext& ctx, F&& body) -> decltype(body(std::declval<MediaEngine&>())) {
  EngineSlot& slot = *ctx.shared.engine;
  if (!slot.present()) return fail(not_available_text(ctx.spec.name));
  std::unique_lock lock(slot.mutex());
  return body(*slot.get());
}

}  // namespace orvex
