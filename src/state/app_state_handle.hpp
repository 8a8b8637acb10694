// The one AppState of the running studio behind its reader/writer lock,
// shared by reference count between the shell and the media engine.
//
// Lock order: whoever also locks the media engine takes the engine first.
#pragma once

#include <memory>
#include <utility>

#include "base/guarded.hpp"
#include "state/model.hpp"

namespace orvex {

using AppStateHandle = std::shared_ptr<Guarded<AppState>>;

inline AppStateHandle make_app_state_handle(AppState state) {
  return std::make_shared<Guarded<AppState>>(std::move(state));
}

}  // namespace orvex
