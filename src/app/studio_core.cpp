#include "app/studio_core.hpp"

#include <asio/post.hpp>
#include <fmt/format.h>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/commands/command_families.hpp"
#include "app/shell/shell_services.hpp"
#include "auth/auth_file.hpp"
#include "base/log.hpp"
#include "media/private_folder.hpp"
#include "media/publish/publish_address.hpp"
#include "state/state_file.hpp"

namespace orvex {

// The lanes' threads (see Lane): the command pool, the engine lane (one
// thread, so its bodies run in order), the poll lane and the slow lane.
struct StudioCore::Pool {
  explicit Pool(std::size_t threads) : pool(threads) {}
  asio::thread_pool pool;
  asio::thread_pool engine_writes{1};
  asio::thread_pool polls{2};
  asio::thread_pool slow{kSlowLaneLimit};

  static TaskPoster poster(asio::thread_pool& lane) {
    return [&lane](std::function<void()> task) { asio::post(lane, std::move(task)); };
  }
  TaskLanes lanes() { return TaskLanes{poster(pool), poster(engine_writes), poster(polls), poster(slow)}; }
  void join() {
    pool.join();
    engine_writes.join();
    polls.join();
    slow.join();
  }
};

std::unique_ptr<StudioCore> StudioCore::start(std::shared_ptr<app::EventEmitter> events, StudioCoreOptions options) {
  auto core = create(std::move(events), std::move(options));
  if (!core) {
    std::fprintf(stderr, "%s\n", core.message().c_str());
    std::fflush(stdout);
    std::_Exit(101);
  }
  return std::move(*core);
}

Result<std::unique_ptr<StudioCore>> StudioCore::create(std::shared_ptr<app::EventEmitter> events,
                                                       StudioCoreOptions options) {
  log::info(log::kProgramLogTarget, "ORVEX starting...");

  if (auto rows = check_command_rows(command_table()); !rows) return rows.error();

  // One studio per state folder, held until the process ends; the folder is
  // checked to be the user's own before anything in it is read.
  StateFolderHold folder_hold{std::nullopt};
  if (!options.load_state) {
    auto held = hold_state_folder();
    if (!held) return std::move(held).error();
    folder_hold = std::move(*held);
  }

  // The temporary folders of runs that ended without removing them (killed, crashed).
  remove_abandoned_private_folders();

  AppState state = options.load_state ? options.load_state() : load_app_state_at_startup();
  if (move_keys_out_of_urls(state.settings) && !options.load_state) {
    // An older file holds the key in the clear inside the url: it is stored protected at once.
    if (auto saved = save_app_state(state); !saved)
      log::warn(log::kProgramLogTarget, "Could not save the state with the stream key moved out of the url ({})",
                saved.message());
  }
  auto app_state = std::make_shared<Guarded<AppState>>(std::move(state));

  std::shared_ptr<MediaEngine> engine;
  if (options.engine.create) {
    auto created = options.engine.create(app_state);
    if (!created) return fail("Failed to initialise media engine: " + created.message());
    engine = std::move(*created);
  }
  AuthSession session = options.load_auth ? options.load_auth() : load_auth_at_startup();

  std::unique_ptr<StudioCore> core(new StudioCore());
  core->folder_hold_ = std::move(folder_hold);
  core->hooks_ = std::move(options.engine);
  core->shared_ = SharedState::create(std::move(app_state), std::move(engine), std::move(session));
  {
    // The counter handle is taken under the engine read lock and stored under
    // the sample's write lock, one after the other, before the sampler starts.
    std::shared_ptr<std::atomic<std::uint64_t>> counter;
    {
      std::shared_lock lock(core->shared_.engine->mutex());
      if (core->shared_.engine->present() && core->hooks_.frame_counter)
        counter = core->hooks_.frame_counter(*core->shared_.engine->get());
    }
    core->shared_.perf->write([&](PerfSample& s) { s.frame_counter = std::move(counter); });
  }
  core->perf_sampler_ =
      std::make_unique<PerfSamplerTask>(core->shared_.engine, core->shared_.perf, core->hooks_.perf);
  // A stream that ends by itself is settled and told to the page at once.
  if (events && core->hooks_.stream_end.ended)
    core->stream_end_watch_ = std::make_unique<StreamEndWatchTask>(core->shared_.engine, events, core->hooks_.stream_end);

  // Bodies that wait for the engine's shared lock hold their thread, so the
  // pool keeps a few threads even on a small machine.
  std::size_t threads = options.pool_threads;
  if (threads == 0) threads = std::max<std::size_t>(4, std::thread::hardware_concurrency());
  core->pool_ = std::make_unique<Pool>(threads);

  if (core->hooks_.watch_recording_end) core->hooks_.watch_recording_end(core->shared_.engine, events);

  core->shell_ = std::make_shared<app::ShellServices>();
  core->dispatcher_ =
      options.make_dispatcher
          ? options.make_dispatcher(core->shared_, std::move(events), core->pool_->lanes(), core->shell_)
          : std::make_shared<Dispatcher>(core->shared_, std::move(events), core->pool_->lanes(), core->shell_);
  return core;
}

void StudioCore::start_audio_level_tasks(std::shared_ptr<app::EventEmitter> events) {
  asio::post(pool_->pool, [engine = shared_.engine, view = hooks_.levels] { start_default_input_meter(*engine, view); });
  levels_emitter_ = std::make_unique<AudioLevelsEmitterTask>(shared_.engine, std::move(events), hooks_.levels);
}

void StudioCore::begin_background_probes() {
  if (!hooks_.begin_probes) return;
  asio::post(pool_->pool, [engine = shared_.engine, begin = hooks_.begin_probes] {
    std::shared_lock lock(engine->mutex());
    if (engine->present()) begin(*engine->get());
  });
}

void StudioCore::drain() {
  if (pool_) pool_->join();
}

StudioCore::~StudioCore() {
  levels_emitter_.reset();
  stream_end_watch_.reset();
  perf_sampler_.reset();
  // Tasks refer to the dispatcher: let them finish before it goes.
  drain();
  pool_.reset();
  dispatcher_.reset();
}

}  // namespace orvex
