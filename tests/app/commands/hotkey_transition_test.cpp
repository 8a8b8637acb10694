// Settings commands through the dispatcher with their own bodies: the
// stored transition, which never waits for the engine.
#include <gtest/gtest.h>

#include "app/dispatch/dispatcher.hpp"
#include "support/support.hpp"

namespace orvex {
namespace {

// A private state folder for the saves.
struct PrivateState {
  test::TempDir dir;
  test::ScopedEnv appdata{"APPDATA", dir.path().c_str()};
  test::ScopedEnv config{"XDG_CONFIG_HOME", (dir.path() / "config").c_str()};
  test::ScopedEnv data{"XDG_DATA_HOME", (dir.path() / "data").c_str()};
};

CommandOutcome call_now(Dispatcher& d, std::string_view name, const JsonValue& args, bool& answered) {
  CommandOutcome got;
  answered = false;
  d.dispatch(CommandCall{std::string(name), args}, [&](CommandOutcome o) {
    got = std::move(o);
    answered = true;
  });
  return got;
}

// While a target change holds the engine (its lock taken, its lane busy),
// the transition is stored and answered at once: the body takes the state
// lock alone.
TEST(SetTransitionConfig, IsStoredWhileTheEngineIsBusy) {
  PrivateState state;
  static int token = 0;  // an engine the body never looks into
  auto shared = SharedState::create(AppState::default_state(),
                                    std::shared_ptr<MediaEngine>(std::shared_ptr<void>(), reinterpret_cast<MediaEngine*>(&token)));
  std::vector<std::function<void()>> engine_lane;  // nothing queued here runs
  TaskLanes lanes = TaskLanes::all_on([](std::function<void()> task) { task(); });
  lanes.engine_writes = [&](std::function<void()> task) { engine_lane.push_back(std::move(task)); };
  Dispatcher d(shared, nullptr, nullptr, lanes);
  std::unique_lock held(shared.engine->mutex());

  bool answered = false;
  CommandOutcome got =
      call_now(d, "set_transition_config", JsonValue::parse(R"({"config":{"kind":"fade","duration_ms":250}})"), answered);
  ASSERT_TRUE(answered) << "the call waits for the engine";
  EXPECT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.json, "null");
  EXPECT_TRUE(engine_lane.empty());
  EXPECT_EQ(shared.app_state->snapshot().settings.transition, (TransitionConfig{TransitionKind::fade, 250}));
  const JsonValue file = JsonValue::parse(test::read_file(state.dir.path() / "orvex" / "state.json"));
  EXPECT_EQ(file["settings"]["transition"], JsonValue::parse(R"({"kind":"fade","duration_ms":250})"));
}

}  // namespace
}  // namespace orvex
