// The studio's native side in the test's process with the real media engine,
// started over a given state: calls go through its dispatcher, and at the end
// the engine is shut down and the tasks drained before the core goes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "app/watch/engine_link.hpp"
#include "app/studio_core.hpp"
#include "media/engine/media_engine.hpp"

namespace orvex::test {

class StudioEngineTest : public ::testing::Test {
 protected:
  // `engine_options` reach the engine as it is made (its capture back end, say).
  void start_studio(AppState state, std::shared_ptr<app::EventEmitter> events, EngineOptions engine_options = {}) {
    StudioCoreOptions options;
    options.load_state = [state] { return state; };
    options.engine = media_engine_hooks();
    options.engine.create = [engine_options](AppStateHandle app_state) -> Result<std::shared_ptr<MediaEngine>> {
      return std::make_shared<MediaEngine>(std::move(app_state), engine_options);
    };
    auto core = StudioCore::create(std::move(events), std::move(options));
    ASSERT_TRUE(core) << core.message();
    core_ = std::move(*core);
  }

  void TearDown() override {
    if (!core_) return;
    {
      std::unique_lock lock(core_->shared().engine->mutex());
      core_->shared().engine->get()->shut_down(std::chrono::seconds(5));
    }
    core_->drain();
    core_.reset();
  }

  CommandOutcome call(const std::string& name, JsonValue args) {
    std::promise<CommandOutcome> done;
    auto answer = done.get_future();
    core_->dispatcher().dispatch(CommandCall(name, std::move(args)), [&](CommandOutcome o) { done.set_value(o); });
    return answer.get();
  }
  std::string ok(const std::string& name, JsonValue args = JsonValue::object()) {
    CommandOutcome got = call(name, args);
    EXPECT_TRUE(got.ok) << name << " " << args.dump() << ": " << got.error;
    return got.json;
  }
  PipelineInfo info() {
    std::shared_lock lock(core_->shared().engine->mutex());
    return core_->shared().engine->get()->pipeline_info();
  }

  std::unique_ptr<StudioCore> core_;
};

}  // namespace orvex::test
