// Two settings commands through the dispatcher with their own bodies: the
// stored transition, which never waits for the engine, and a hotkey whose
// key another binding of the same action holds, registered with a real X
// server's shortcut service.
#include <gtest/gtest.h>

#include "app/dispatch/dispatcher.hpp"
#include "app/shell/hotkeys.hpp"
#include "app/shell/shell_services.hpp"
#include "support/event_recorder.hpp"
#include "support/support.hpp"
#include "support/xvfb.hpp"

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
  Dispatcher d(shared, nullptr, lanes);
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

// With two bindings of one action, the key of the second moves to the first
// (the one set_hotkey changes): the second keeps its place without a key,
// and the key is registered once, for the first.
TEST(SetHotkey, MovesAKeyBetweenTwoBindingsOfOneAction) {
  test::Xvfb x(320, 240);
  ASSERT_TRUE(x.ok());
  auto opened = platform::x11::GlobalShortcuts::open();
  ASSERT_TRUE(opened.ok()) << opened.message();
  std::shared_ptr<platform::x11::GlobalShortcuts> shortcuts = std::move(*opened);
  PrivateState state;
  auto events = std::make_shared<test::EventRecorder>();
  auto shell = std::make_shared<app::ShellServices>();
  shell->attach(std::make_shared<app::HotkeyRegistrar>(shortcuts, events), nullptr);
  AppState initial = AppState::default_state();
  initial.settings.hotkeys = {{"scene_1", "F1"}, {"scene_1", "F2"}, {"record", "F3"}};
  auto shared = SharedState::create(initial);
  Dispatcher d(shared, events, [](std::function<void()> task) { task(); }, shell);
  ASSERT_TRUE(shell->register_hotkeys(initial.settings.hotkeys).empty());

  struct Case {
    HotkeyBinding binding;
    const char* answer;
    std::vector<HotkeyBinding> stored;
    std::size_t registered;
  };
  const Case cases[] = {
      // The second binding's key goes to the first.
      {{"scene_1", "F2"}, "null", {{"scene_1", "F2"}, {"scene_1", ""}, {"record", "F3"}}, 2},
      // Another action's key still moves, and is named.
      {{"scene_1", "F3"}, R"("F3 moved from record")", {{"scene_1", "F3"}, {"scene_1", ""}, {"record", ""}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.binding.accelerator);
    bool answered = false;
    CommandOutcome got = call_now(
        d, "set_hotkey", JsonValue({{"binding", {{"action", c.binding.action}, {"accelerator", c.binding.accelerator}}}}),
        answered);
    ASSERT_TRUE(answered);
    EXPECT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.json, c.answer);
    EXPECT_EQ(shared.app_state->snapshot().settings.hotkeys, c.stored);
    EXPECT_EQ(shortcuts->count(), c.registered);
  }
  shell->detach();
}

}  // namespace
}  // namespace orvex
