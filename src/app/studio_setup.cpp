/*
 * Joins a finished core to its window in two stages: the set-up connects the relays, hotkeys and
 * level tasks, and a later call starts the engine's slow probes once the page has painted.
 */
#include "app/studio_setup.hpp"

#include "app/shell/shell_services.hpp"

namespace orvex::app {

std::unique_ptr<StudioSession> set_up_studio_window(StudioCore& core, const std::shared_ptr<EventRelay>& relay,
                                                    WindowServices& window,
                                                    const std::shared_ptr<MainPageRelay>& main_page) {
  // Attached first, since the hotkeys and the level emitter below send through this relay.
  relay->attach(window.events);
  if (main_page) main_page->attach(window.main_page);
  core.shell().main_page()->attach(window.main_page);
  auto session = std::make_unique<StudioSession>();
  session->hotkeys = std::make_shared<HotkeyRegistrar>(window.shortcuts, relay);
  auto bindings = core.shared().app_state->read([](const AppState& s) { return s.settings.hotkeys; });
  session->hotkeys->apply(bindings);
  core.shell().attach(session->hotkeys, window.pick_open_file);
  core.start_audio_level_tasks(relay);
  return session;
}

// The callback holds a plain reference, so the core must outlive the pending page call; its result
// is ignored.
void begin_probes_after_first_paint(StudioCore& core, WindowServices& window) {
  // Animation frames run only for a shown page; the second one comes after
  // the first picture has been put on the screen.
  window.call_page_function("await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));",
                            [&core](const Result<std::string>&) { core.begin_background_probes(); });
}

}  // namespace orvex::app
