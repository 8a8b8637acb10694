// The studio window's set-up hook: once window "main" stands, the command
// side's events go to its page, the stored hotkeys are registered, and the
// default input meter and the "audio:levels" emitter start (they run until
// the core is destroyed); once its page has painted, the slow probes.
#pragma once

#include <memory>

#include "app/shell/event_relay.hpp"
#include "app/shell/hotkeys.hpp"
#include "app/shell/preview_image.hpp"
#include "app/window/run_window.hpp"
#include "app/studio_core.hpp"

namespace orvex::app {

struct StudioSession {
  std::shared_ptr<HotkeyRegistrar> hotkeys;  // registers again after set_hotkey / clear_hotkey
};

// `main_page`, when given, is pointed at window "main" for the preview forwarders.
std::unique_ptr<StudioSession> set_up_studio_window(StudioCore& core, const std::shared_ptr<EventRelay>& relay,
                                                    WindowServices& window,
                                                    const std::shared_ptr<MainPageRelay>& main_page = nullptr);

// For the window's on_page_loaded: once the page has painted (two animation
// frames after its load), the engine's slow start-up probes begin, so that
// they never hold up the window's first picture. A page that never paints
// (a hidden window) leaves them to the first command that needs them.
void begin_probes_after_first_paint(StudioCore& core, WindowServices& window);

}  // namespace orvex::app
