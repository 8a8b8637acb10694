// The native side without its window: the start-up steps after the command
// line and the logger (the first log line, the state load, SharedState), the
// command table check, the task pool and the dispatcher. The studio's start-up
// and the headless command runner (tools/orvex-cmd) both build it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "app/dispatch/dispatcher.hpp"
#include "app/watch/engine_hooks.hpp"
#include "app/shared_state.hpp"
#include "state/state_file.hpp"

namespace orvex {

struct StudioCoreOptions {
  // The state file's start-up load: the stored AppState, or the first-run
  // state after the warning "Could not load saved state ({}), using defaults".
  // When not given: load_app_state_at_startup (state.json under $APPDATA/orvex).
  std::function<AppState()> load_state;
  // The stored sign-in. When not given: load_auth_at_startup (auth.json
  // beside state.json; signed out when it is missing or unreadable).
  std::function<AuthSession()> load_auth;
  // Worker threads of the command pool; 0 means one per logical processor (at
  // least 4). The engine, poll and slow lanes have threads of their own.
  std::size_t pool_threads = 0;
  // The media engine: its creation and what the background tasks read of it.
  MediaEngineHooks engine;
  // Builds the dispatcher over the core's state, events, lanes and shell
  // (tests give one of their own). When not given: a Dispatcher.
  std::function<std::shared_ptr<Dispatcher>(SharedState, std::shared_ptr<app::EventEmitter>, TaskLanes,
                                            std::shared_ptr<app::ShellServices>)>
      make_dispatcher;
};

class StudioCore {
 public:
  // Logs "ORVEX starting...", takes the state folder (hold_state_folder:
  // refused when another studio holds it or it is not the user's own; only
  // when the state is loaded from the file, without options.load_state),
  // removes the temporary folders that ended runs
  // left (remove_abandoned_private_folders), loads the state (falling back to the defaults
  // with the warning), creates the media engine, builds SharedState, starts
  // the performance sampler and the watch that settles a stream ended by
  // itself (emitting "stream:stopped" to `events`), builds the task pool and the
  // dispatcher. Fails when the engine cannot be created or a row of the
  // command table is faulty (a name given twice, no body, a body whose
  // parameters do not fit its row).
  static Result<std::unique_ptr<StudioCore>> create(std::shared_ptr<app::EventEmitter> events,
                                                    StudioCoreOptions options);
  // The same as a start-up step: a failure is fatal, written to standard
  // error (for example "Failed to initialise media engine: <error>") with
  // exit status 101.
  static std::unique_ptr<StudioCore> start(std::shared_ptr<app::EventEmitter> events, StudioCoreOptions options);
  ~StudioCore();
  StudioCore(const StudioCore&) = delete;
  StudioCore& operator=(const StudioCore&) = delete;

  Dispatcher& dispatcher() { return *dispatcher_; }
  // The dispatcher as the window's command seam.
  std::shared_ptr<app::CommandRunner> command_runner() { return std::make_shared<DispatcherRunner>(dispatcher_); }
  const SharedState& shared() const { return shared_; }
  const MediaEngineHooks& engine_hooks() const { return hooks_; }
  // What the bodies reach of the window; the set-up hook attaches it.
  app::ShellServices& shell() { return *shell_; }

  // The two tasks of the set-up hook: the default input meter (started on the
  // task pool) and the "audio:levels" emitter to `events`, every 33 ms until
  // the core is destroyed. Called once, after the window exists.
  void start_audio_level_tasks(std::shared_ptr<app::EventEmitter> events);

  // Starts the engine's slow probes (begin_probes) from the task pool, so
  // that the caller (the window thread) never waits for the engine lock.
  void begin_background_probes();

  // Waits until every command task started so far has answered, then stops the lanes.
  void drain();

 private:
  struct Pool;
  StudioCore() = default;
  StateFolderHold folder_hold_{std::nullopt};  // for the life of the core
  SharedState shared_;
  MediaEngineHooks hooks_;
  std::unique_ptr<PerfSamplerTask> perf_sampler_;
  std::unique_ptr<AudioLevelsEmitterTask> levels_emitter_;
  std::unique_ptr<StreamEndWatchTask> stream_end_watch_;
  std::unique_ptr<Pool> pool_;
  std::shared_ptr<app::ShellServices> shell_;
  std::shared_ptr<Dispatcher> dispatcher_;
};

}  // namespace orvex
