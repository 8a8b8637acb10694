#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "app/commands/available_commands.hpp"
#include "app/dispatcher.hpp"
#include "app/studio_core.hpp"
#include "arg_cases.hpp"

namespace orvex {
namespace {

// Records events in the order they are sent, together with the answers.
class Recorder final : public app::EventEmitter {
 public:
  void emit(std::string_view name, std::string payload) override {
    std::lock_guard lock(mutex);
    lines.push_back("event " + std::string(name) + " " + payload);
  }
  void answer(const CommandOutcome& o) {
    std::lock_guard lock(mutex);
    lines.push_back(std::string(o.ok ? "ok " : "error ") + o.json);
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

// Runs posted tasks at once on the posting thread.
TaskPoster inline_poster() {
  return [](std::function<void()> task) { task(); };
}

CommandOutcome call(Dispatcher& d, std::string_view name, const std::string& args_json) {
  CommandOutcome got;
  int replies = 0;
  bool handled = d.dispatch(name, JsonValue::parse(args_json), [&](CommandOutcome o) {
    got = std::move(o);
    ++replies;
  });
  if (!handled) return CommandOutcome::failure(command_not_found_text(name));
  EXPECT_EQ(replies, 1) << name;
  return got;
}

TEST(CommandTable, HoldsThe72CommandsWithTheirRules) {
  auto table = command_table();
  ASSERT_EQ(table.size(), 72u);
  std::set<std::string_view> names;
  int without_shared = 0;
  std::regex snake("[a-z]+(_[a-z]+)+");
  for (const auto& spec : table) {
    EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
    EXPECT_GE(spec.name.size(), 10u) << spec.name;
    EXPECT_LE(spec.name.size(), 29u) << spec.name;
    EXPECT_TRUE(std::regex_match(std::string(spec.name), snake)) << spec.name;
    EXPECT_EQ(find_command(spec.name), &spec);
    if (!spec.uses_shared) ++without_shared;
  }
  EXPECT_EQ(without_shared, 8);
  EXPECT_EQ(find_command("auth_statu"), nullptr);
  EXPECT_EQ(find_command(std::string_view("auth_status\0", 12)), nullptr);
}

TEST(Events, ThirteenNamesOfAreaAndAction) {
  std::regex form("[a-z0-9_]+:[a-z0-9_]+");
  std::set<std::string_view> names(kEventNames.begin(), kEventNames.end());
  EXPECT_EQ(names.size(), 13u);
  for (auto name : kEventNames) EXPECT_TRUE(std::regex_match(std::string(name), form)) << name;
  EXPECT_TRUE(is_event_name("hotkey:action"));
  EXPECT_FALSE(is_event_name("hotkey:Action"));
}

TEST(CommandRegistry, RefusesUnknownNamesAndSecondBodies) {
  CommandRegistry registry;
  auto body = [](const CommandContext&) -> Result<std::string> { return json_null(); };
  EXPECT_FALSE(registry.add("no_such_command", body).ok());
  EXPECT_TRUE(registry.add("get_scenes", body).ok());
  auto again = registry.add("get_scenes", body);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.message(), "command get_scenes is registered twice");
}

// Argument reading of every case in the table, straight through the dispatcher.
TEST(Dispatcher, ReadsArgumentsByTheTable) {
  auto shared = SharedState::create(AppState::default_state());
  auto registry = std::make_shared<CommandRegistry>();
  for (const auto& spec : command_table())
    ASSERT_TRUE(registry
                    ->add(spec.name,
                          [](const CommandContext& ctx) -> Result<std::string> {
                            std::string out = "[";
                            for (std::size_t i = 0; i < ctx.args.size(); ++i) {
                              if (i) out += ",";
                              out += "0";
                            }
                            return out + "]";
                          })
                    .ok());
  Dispatcher d(shared, registry, nullptr, inline_poster());
  for (const auto& c : test::kArgCases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.args);
    auto got = call(d, c.cmd, c.args);
    if (c.error) {
      EXPECT_FALSE(got.ok);
      EXPECT_EQ(got.error, c.error);
      EXPECT_EQ(got.json, JsonValue(c.error).dump());
    } else {
      EXPECT_TRUE(got.ok) << got.error;
    }
  }
}

TEST(Dispatcher, GivesTheBodyTheTypedValues) {
  auto shared = SharedState::create(AppState::default_state());
  auto registry = std::make_shared<CommandRegistry>();
  auto gain = [&](const CommandContext& ctx) -> Result<std::string> {
    return JsonValue({ctx.args.text(0), ctx.args.get<float>(1)}).dump();
  };
  auto preview = [&](const CommandContext& ctx) -> Result<std::string> {
    return JsonValue({ctx.args.text(0), static_cast<int>(ctx.args.get<std::uint8_t>(1)),
                      ctx.args.get<std::uint32_t>(2)})
        .dump();
  };
  auto offset = [&](const CommandContext& ctx) -> Result<std::string> {
    return JsonValue(ctx.args.get<std::int32_t>(1)).dump();
  };
  auto reorder = [&](const CommandContext& ctx) -> Result<std::string> {
    return JsonValue(ctx.args.get<std::vector<std::string>>(1)).dump();
  };
  auto config = [&](const CommandContext& ctx) -> Result<std::string> { return ctx.args.get<JsonValue>(2).dump(); };
  ASSERT_TRUE(registry->add("set_source_audio_gain", gain).ok());
  ASSERT_TRUE(registry->add("start_preview", preview).ok());
  ASSERT_TRUE(registry->add("set_source_audio_sync_offset", offset).ok());
  ASSERT_TRUE(registry->add("reorder_sources", reorder).ok());
  ASSERT_TRUE(registry->add("update_source_config", config).ok());
  Dispatcher d(shared, registry, nullptr, inline_poster());

  EXPECT_EQ(call(d, "set_source_audio_gain", R"({"sourceId":"s","gainDb":3})").json, R"(["s",3.0])");
  EXPECT_EQ(call(d, "set_source_audio_gain", R"({"sourceId":"s","gainDb":3.5})").json, R"(["s",3.5])");
  EXPECT_EQ(call(d, "start_preview", R"({"sceneId":"a","fps":255,"previewWidth":4294967295})").json,
            R"(["a",255,4294967295])");
  EXPECT_EQ(call(d, "set_source_audio_sync_offset", R"({"sourceId":"s","syncOffsetMs":-2147483648})").json,
            "-2147483648");
  EXPECT_EQ(call(d, "reorder_sources", R"({"sceneId":"a","orderedIds":["b","a","b"]})").json, R"(["b","a","b"])");
  EXPECT_EQ(call(d, "update_source_config", R"({"sceneId":"a","sourceId":"b","config":{"url":"x","width":1}})").json,
            R"({"url":"x","width":1})");
}

TEST(Dispatcher, UnbuiltBodiesAnswerNotAvailable) {
  auto shared = SharedState::create(AppState::default_state());
  Dispatcher d(shared, std::make_shared<CommandRegistry>(), nullptr, inline_poster());
  auto got = call(d, "get_scenes", "{}");
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.error, "command not available: get_scenes");
  // The arguments are still read first.
  got = call(d, "delete_scene", "{}");
  EXPECT_EQ(got.error,
            "command delete_scene missing required key sceneId");
}

TEST(Dispatcher, BodyTextsAndEventsReachTheCallerInOrder) {
  auto shared = SharedState::create(AppState::default_state());
  auto registry = std::make_shared<CommandRegistry>();
  ASSERT_TRUE(registry
                  ->add("set_active_scene",
                        [](const CommandContext& ctx) -> Result<std::string> {
                          if (ctx.args.text(0) == "missing") return fail("Scene not found: missing");
                          emit_event(ctx.events, "scene:active_changed", JsonValue(ctx.args.text(0)));
                          return json_null();
                        })
                  .ok());
  auto recorder = std::make_shared<Recorder>();
  Dispatcher d(shared, registry, recorder, inline_poster());
  for (const char* id : {"s1", "missing"}) {
    ASSERT_TRUE(d.dispatch("set_active_scene", JsonValue({{"sceneId", id}}),
                           [&](CommandOutcome o) { recorder->answer(o); }));
  }
  std::vector<std::string> expected = {"event scene:active_changed \"s1\"", "ok null",
                                       "error \"Scene not found: missing\""};
  EXPECT_EQ(recorder->lines, expected);
}

TEST(Dispatcher, ThrowingBodyStillAnswersOnce) {
  auto shared = SharedState::create(AppState::default_state());
  auto registry = std::make_shared<CommandRegistry>();
  ASSERT_TRUE(registry
                  ->add("get_scenes", [](const CommandContext&) -> Result<std::string> {
                    throw std::runtime_error("boom");
                  })
                  .ok());
  Dispatcher d(shared, registry, nullptr, inline_poster());
  auto got = call(d, "get_scenes", "{}");
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.error, "command get_scenes failed: boom");
}

// auth_status answers inline, before dispatch returns, while the pool is busy
// and another command holds the engine lock.
TEST(Dispatcher, AuthStatusAnswersAtOnceWhileTheEngineIsHeld) {
  auto shared = SharedState::create(AppState::default_state());
  std::vector<std::function<void()>> parked;  // tasks that never run
  Dispatcher d(shared, make_command_registry(), nullptr,
               [&](std::function<void()> task) { parked.push_back(std::move(task)); });
  std::unique_lock engine(shared.engine->mutex());
  bool answered = false;
  ASSERT_TRUE(d.dispatch("get_scenes", JsonValue::object(), [&](CommandOutcome) { answered = true; }));
  EXPECT_FALSE(answered);
  EXPECT_EQ(parked.size(), 1u);

  CommandOutcome status;
  ASSERT_TRUE(d.dispatch("auth_status", JsonValue::object(), [&](CommandOutcome o) { status = o; }));
  EXPECT_TRUE(status.ok);
  EXPECT_EQ(status.json, R"({"logged_in":false,"user":null})");
  EXPECT_EQ(parked.size(), 1u);
}

TEST(AuthStatus, WritesTheSignedInUserWithoutTokens) {
  AuthSession session;
  session.user = AuthUser{"u-1", std::string("a@b.c"), std::nullopt, std::string("al \"x\"")};
  session.refresh_token = "secret-refresh";
  auto shared = SharedState::create(AppState::default_state(), nullptr, session);
  Dispatcher d(shared, make_command_registry(), nullptr, inline_poster());
  auto got = call(d, "auth_status", "{}");
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.json,
            R"({"logged_in":true,"user":{"sub":"u-1","email":"a@b.c","name":null,"preferred_username":"al \"x\""}})");
  EXPECT_EQ(got.json.find("secret"), std::string::npos);
}

// Calls on the real pool run concurrently and every one is answered once.
TEST(StudioCore, AnswersManyConcurrentCalls) {
  auto recorder = std::make_shared<Recorder>();
  auto core = StudioCore::start(recorder, {});
  ASSERT_FALSE(core->shared().app_state->snapshot().scenes.empty());
  std::atomic<int> answers{0};
  std::atomic<int> signed_out{0};
  constexpr int kCalls = 400;
  for (int i = 0; i < kCalls; ++i) {
    bool status = i % 2 == 0;
    ASSERT_TRUE(core->dispatcher().dispatch(status ? "auth_status" : "get_settings", JsonValue::object(),
                                            [&, status](CommandOutcome o) {
                                              ++answers;
                                              if (status && o.ok && o.json == R"({"logged_in":false,"user":null})")
                                                ++signed_out;
                                            }));
  }
  core->drain();
  EXPECT_EQ(answers.load(), kCalls);
  EXPECT_EQ(signed_out.load(), kCalls / 2);
}

}  // namespace
}  // namespace orvex

namespace orvex {
namespace {

// A body waiting for the engine lock holds only its own task: other calls
// still read and change AppState, and auth_status still answers.
TEST(Dispatcher, WaitingForTheEngineDoesNotHoldOtherCommands) {
  auto shared = SharedState::create(AppState::default_state());
  auto registry = std::make_shared<CommandRegistry>();
  std::atomic<bool> engine_body_ran{false};
  ASSERT_TRUE(registry
                  ->add("stop_stream",
                        [&](const CommandContext& ctx) -> Result<std::string> {
                          std::unique_lock engine(ctx.shared.engine->mutex());
                          engine_body_ran = true;
                          return json_null();
                        })
                  .ok());
  ASSERT_TRUE(registry
                  ->add("rename_scene",
                        [](const CommandContext& ctx) -> Result<std::string> {
                          ctx.shared.app_state->write([&](AppState& s) { s.scenes[0].name = ctx.args.text(1); });
                          return json_null();
                        })
                  .ok());
  ASSERT_TRUE(register_auth_status_command(*registry).ok());
  std::vector<std::thread> threads;
  std::mutex threads_mutex;
  Dispatcher d(shared, registry, nullptr, [&](std::function<void()> task) {
    std::lock_guard lock(threads_mutex);
    threads.emplace_back(std::move(task));
  });

  std::unique_lock held(shared.engine->mutex());  // a long rebuild
  std::promise<void> stopped;
  ASSERT_TRUE(d.dispatch("stop_stream", JsonValue::object(), [&](CommandOutcome) { stopped.set_value(); }));
  std::promise<CommandOutcome> renamed;
  ASSERT_TRUE(d.dispatch("rename_scene", JsonValue({{"sceneId", "x"}, {"newName", "Live"}}),
                         [&](CommandOutcome o) { renamed.set_value(o); }));
  auto rename = renamed.get_future();
  ASSERT_EQ(rename.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(rename.get().ok);
  EXPECT_EQ(shared.app_state->snapshot().scenes[0].name, "Live");
  bool status_ok = false;
  ASSERT_TRUE(d.dispatch("auth_status", JsonValue::object(), [&](CommandOutcome o) { status_ok = o.ok; }));
  EXPECT_TRUE(status_ok);
  EXPECT_FALSE(engine_body_ran.load());

  held.unlock();
  auto stop = stopped.get_future();
  EXPECT_EQ(stop.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(engine_body_ran.load());
  std::lock_guard lock(threads_mutex);
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace orvex

namespace orvex {
namespace {

TEST(StudioCore, CreatesTheEngineFromTheLoadedStateOrStops) {
  StudioCoreOptions failing;
  failing.load_state = [] { return AppState::default_state(); };
  failing.engine.create = [](AppStateHandle) -> Result<std::shared_ptr<MediaEngine>> { return fail("no encoder"); };
  auto stopped = StudioCore::create(nullptr, std::move(failing));
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.message(), "Failed to initialise media engine: no encoder");

  static int token = 0;
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  AppStateHandle seen;
  StudioCoreOptions options;
  options.load_state = [] {
    AppState s = AppState::default_state();
    s.scenes[0].name = "Loaded";
    return s;
  };
  options.engine.create = [&](AppStateHandle state) -> Result<std::shared_ptr<MediaEngine>> {
    seen = state;
    EXPECT_EQ(state->snapshot().scenes[0].name, "Loaded");
    return std::shared_ptr<MediaEngine>(std::shared_ptr<void>(), reinterpret_cast<MediaEngine*>(&token));
  };
  options.engine.frame_counter = [&](MediaEngine&) { return counter; };
  auto started = StudioCore::create(nullptr, std::move(options));
  ASSERT_TRUE(started.ok());
  auto& core = *started;
  EXPECT_EQ(core->shared().app_state, seen) << "the engine keeps the same AppState handle";
  EXPECT_TRUE(core->shared().engine->present());
  EXPECT_EQ(core->shared().perf->read([](const PerfSample& s) { return s.frame_counter; }), counter);
}

}  // namespace
}  // namespace orvex
