#include "app/studio_core.hpp"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <thread>

#include "app/commands/available_commands.hpp"
#include "base/log.hpp"
#include "state/state_file.hpp"

namespace orvex {

struct StudioCore::Pool {
  explicit Pool(std::size_t threads) : pool(threads) {}
  asio::thread_pool pool;
};

std::unique_ptr<StudioCore> StudioCore::start(std::shared_ptr<app::EventEmitter> events, StudioCoreOptions options) {
  log::info("orvex", "ORVEX starting...");

  AppState state = options.load_state ? options.load_state() : load_app_state_at_startup();
  AuthSession session = options.load_auth ? options.load_auth() : AuthSession{};

  std::unique_ptr<StudioCore> core(new StudioCore());
  core->shared_ = SharedState::create(std::move(state), nullptr, std::move(session));

  // Bodies that wait for the engine lock hold their thread, so the pool keeps
  // a few threads even on a small machine.
  std::size_t threads = options.pool_threads;
  if (threads == 0) threads = std::max<std::size_t>(4, std::thread::hardware_concurrency());
  core->pool_ = std::make_unique<Pool>(threads);

  auto* pool = &core->pool_->pool;
  core->dispatcher_ = std::make_shared<Dispatcher>(core->shared_, make_command_registry(), std::move(events),
                                                   [pool](std::function<void()> task) {
                                                     asio::post(*pool, std::move(task));
                                                   });
  return core;
}

void StudioCore::drain() {
  if (pool_) pool_->pool.join();
}

StudioCore::~StudioCore() {
  // Tasks refer to the dispatcher: let them finish before it goes.
  drain();
  pool_.reset();
  dispatcher_.reset();
}

}  // namespace orvex
