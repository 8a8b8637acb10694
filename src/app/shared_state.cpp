/*
 * Builds the start-up SharedState: the overload that takes a plain AppState wraps it in its lock
 * and passes it to the other, which makes the remaining objects.
 */
#include "app/shared_state.hpp"

#include <unistd.h>

namespace orvex {

SharedState SharedState::create(AppState state, std::shared_ptr<MediaEngine> engine, AuthSession session) {
  return create(std::make_shared<Guarded<AppState>>(std::move(state)), std::move(engine), std::move(session));
}

SharedState SharedState::create(AppStateHandle app_state, std::shared_ptr<MediaEngine> engine, AuthSession session) {
  SharedState shared;
  shared.app_state = std::move(app_state);
  // The slot is made even for a null engine, so callers test present(), not this handle.
  shared.engine = std::make_shared<EngineSlot>(std::move(engine));
  PerfSample perf;
  perf.pid = static_cast<std::uint32_t>(::getpid());
  perf.system.refresh_processes_cpu();
  shared.perf = std::make_shared<Guarded<PerfSample>>(std::move(perf));
  shared.auth = AuthState::create(std::move(session));
  shared.preview_jpeg = std::make_shared<PreviewSlot>();
  return shared;
}

}  // namespace orvex
