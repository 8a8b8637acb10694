#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "app/watch/perf_sampler.hpp"

#include "app/commands/command_families.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/studio_core.hpp"
#include "app/arg_cases.hpp"
#include "support/command_stand_ins.hpp"
#include "support/event_recorder.hpp"
#include "support/eventually.hpp"
#include "support/support.hpp"

namespace orvex {
namespace {

// Runs posted tasks at once on the posting thread.
TaskPoster inline_poster() {
  // Because the task finishes inside the post, a reply made by it arrives before dispatch returns.
  // The helper call() relies on this.
  return [](std::function<void()> task) { task(); };
}

// A SharedState whose engine slot holds an engine that the bodies of these
// tests never look into: they only receive it.
SharedState shared_with_engine() {
  // Static, so the address stays valid however long a SharedState made here lives. Every call
  // hands out the same address, and it points at an int, so it must never be dereferenced as an
  // engine.
  static int token = 0;
  // The aliasing constructor with an empty owner gives a pointer that is not null yet owns
  // nothing. The engine slot therefore counts as filled, and no destructor of MediaEngine is ever
  // run on the int.
  return SharedState::create(AppState::default_state(),
                             std::shared_ptr<MediaEngine>(std::shared_ptr<void>(), reinterpret_cast<MediaEngine*>(&token)));
}

// Sends one call and returns its outcome. The callback writes to locals by reference, so use this
// only where the answer comes before dispatch returns, as with inline_poster() or for a call
// refused at once; a later reply would write to a dead stack frame.
CommandOutcome call(Dispatcher& d, std::string_view name, const std::string& args_json) {
  CommandOutcome got;
  int replies = 0;
  d.dispatch(CommandCall{std::string(name), JsonValue::parse(args_json)}, [&](CommandOutcome o) {
    got = std::move(o);
    ++replies;
  });
  // Counting catches both a lost reply, which would leave a default outcome behind, and a second
  // one, which would overwrite the first.
  EXPECT_EQ(replies, 1) << name;
  return got;
}

// Walks the real table once and checks the rules that hold for each row, then spot-checks single
// rows. Adding or removing a command means changing the totals here.
TEST(CommandTable, HoldsThe74CommandsWithTheirRules) {
  auto table = command_table();
  ASSERT_EQ(table.size(), 74u);
  std::set<std::string_view> names;
  int without_shared = 0;
  // At least two lowercase words joined by single underscores: "auth_status" matches, while
  // "status", "auth__status" and a name with a digit do not.
  std::regex snake("[a-z]+(_[a-z]+)+");
  for (const auto& spec : table) {
    EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
    EXPECT_GE(spec.name.size(), 10u) << spec.name;
    EXPECT_LE(spec.name.size(), 29u) << spec.name;
    EXPECT_TRUE(std::regex_match(std::string(spec.name), snake)) << spec.name;
    // Compares addresses, not contents: the lookup must return the row inside the table itself,
    // not a copy of it.
    EXPECT_EQ(find_command(spec.name), &spec);
    if (!spec.uses_shared) {
      ++without_shared;
      EXPECT_EQ(spec.engine, EngineUse::none) << spec.name << ": the engine is reached through SharedState";
    }
    // Compares two truth values, so it fails both when auth_status leaves the caller's lane and
    // when another command enters it.
    EXPECT_EQ(spec.lane == Lane::caller, spec.name == "auth_status") << spec.name;
  }
  // The bodies of these reach no SharedState (list_audio_outputs among them: it takes nothing).
  EXPECT_EQ(without_shared, 7);
  EXPECT_FALSE(find_command("list_audio_outputs")->uses_shared);
  EXPECT_TRUE(find_command("get_scenes")->uses_shared);
  EXPECT_TRUE(find_command("start_stream")->uses_shared) << "its engine is the one SharedState holds";
  EXPECT_EQ(find_command("start_stream")->engine, EngineUse::write);
  EXPECT_EQ(find_command("list_screens")->engine, EngineUse::read);
  EXPECT_EQ(find_command("get_scenes")->engine, EngineUse::none);
  // One letter short of a real name, so a lookup by prefix would be caught.
  EXPECT_EQ(find_command("auth_statu"), nullptr);
  // The view is 12 characters long: the 11 of the name plus the zero byte. A lookup that compared
  // C strings would stop at that byte and wrongly find the command.
  EXPECT_EQ(find_command(std::string_view("auth_status\0", 12)), nullptr);
  // Every row holds a body that fits it.
  EXPECT_TRUE(check_command_rows(table).ok()) << check_command_rows(table).message();
}

// The two bodies below differ only in taking no argument or one string, which is enough to make a
// row of one string argument fit or not fit.
void no_arguments() {}
void one_string(const std::string&) {}

// The start-up check of the rows: the first fault is the one reported.
TEST(CommandTable, RowsWithoutTheirBodyOrTwiceNamedStopTheStartUp) {
  constexpr ArgSpec kOneString[] = {{"sceneId", ArgType::string}};
  // The body is a template argument, and building a row reports no fault by itself; a mismatch
  // shows only when check_command_rows goes over the rows.
  const CommandSpec fits = command_row<one_string>("rename_this", kOneString, EngineUse::none);
  // Starts as a copy of the sound row, so the missing body is its one fault. The new name keeps it
  // from also counting as a second row of the same command.
  CommandSpec without_body = fits;
  without_body.name = "no_body_here";
  without_body.body = nullptr;
  const CommandSpec too_few = command_row<no_arguments>("takes_too_few", kOneString, EngineUse::none);
  const CommandSpec needs_engine = command_row<one_string>("needs_engine", kOneString, EngineUse::read);
  struct Case {
    std::vector<CommandSpec> rows;
    std::string error;  // empty: the rows are sound
  };
  // The case of too_few and without_body holds two faulty rows and expects the message of the
  // earlier one, which shows that checking follows row order and stops at the first fault.
  const Case cases[] = {
      {{fits}, ""},
      {{fits, without_body}, "command no_body_here has no body"},
      {{fits, fits}, "command rename_this has two rows"},
      {{too_few, without_body},
       "body of takes_too_few does not fit its row: the row reads 1 argument(s) (sceneId: string), the body takes 0"},
      {{needs_engine},
       "body of needs_engine does not fit its row: the row locks the engine for reading (const MediaEngine&), the "
       "body takes no engine"},
  };
  for (const auto& c : cases) {
    auto checked = check_command_rows(c.rows);
    // The message is read only from a failed result; a sound set of rows is mapped to the empty
    // text so that both kinds of case share one comparison.
    EXPECT_EQ(checked.ok() ? "" : checked.message(), c.error);
  }
}

// The full list is written out here, so an event name added, dropped or respelled in kEventNames
// fails until this list is changed too.
TEST(Events, ThirteenNamesOfAreaAndAction) {
  const std::set<std::string_view> expected = {
      "scene:active_changed", "source:added",      "source:removed",    "stream:started", "stream:stopped",
      "stream:restarting",    "recording:started", "recording:stopped", "studio:enabled", "studio:disabled",
      "perf:mode_changed",    "audio:levels",      "hotkey:action"};
  // Comparing as sets ignores order but also hides repeats: a name listed twice would still
  // compare equal. The size check that follows catches that.
  EXPECT_EQ(std::set<std::string_view>(kEventNames.begin(), kEventNames.end()), expected);
  EXPECT_EQ(kEventNames.size(), expected.size()) << "each name once";
  for (auto name : expected) EXPECT_TRUE(is_event_name(name)) << name;
  EXPECT_TRUE(is_event_name("hotkey:action"));
  // Names are matched with regard to case.
  EXPECT_FALSE(is_event_name("hotkey:Action"));
}

// A failed add is kept inside the registry and shows only through status(), so a caller may
// register many bodies in a row and check once at the end.
TEST(CommandStandIns, RefusesUnknownNamesAndSecondBodies) {
  auto body = []() {};
  CommandStandIns unknown;
  unknown.add("no_such_command", body);
  EXPECT_EQ(unknown.status().message(), "no command is named no_such_command");
  CommandStandIns twice;
  twice.add("stream_dry_run", [](const RtmpTarget&) {});
  EXPECT_TRUE(twice.status().ok());
  // This body would fit the row too, since an argument may be taken by value or by const
  // reference. The repeated name is therefore the one thing wrong with it.
  twice.add("stream_dry_run", [](RtmpTarget) {});
  EXPECT_EQ(twice.status().message(), "command stream_dry_run has two stand-ins");
  // The first failure is the one reported.
  twice.add("no_such_command", body);
  EXPECT_EQ(twice.status().message(), "command stream_dry_run has two stand-ins");
}

// A body's parameters are checked against its row when it is registered.
TEST(CommandStandIns, RefusesBodiesThatDoNotFitTheirRow) {
  // Each case wraps its add in a function because the bodies all have different types and could
  // not share one table column otherwise.
  struct Case {
    std::function<void(CommandStandIns&)> add;
    const char* error;  // null: the body fits
  };
  // Parameter numbers in the messages count from 1 and include what the frame gives, so with an
  // engine first and a source id second, the offset is parameter 3. The reorder_sources case lacks
  // its engine as well, yet the argument mismatch is what gets reported: arguments are compared
  // before a missing engine is.
  const Case cases[] = {
      {[](CommandStandIns& r) { r.add("rename_scene", [](const SharedState&, const std::string&) {}); },
       "body of rename_scene does not fit its row: the row reads 2 argument(s) (sceneId: string, newName: string), "
       "the body takes 1"},
      {[](CommandStandIns& r) { r.add("get_scenes", [](const SharedState&, std::string) {}); },
       "body of get_scenes does not fit its row: the row reads 0 argument(s) (none), the body takes more"},
      {[](CommandStandIns& r) { r.add("reorder_sources", [](const std::string&, const std::string&) {}); },
       "body of reorder_sources does not fit its row: argument orderedIds is array of strings, the body's parameter "
       "2 takes string"},
      {[](CommandStandIns& r) {
         // Signed and unsigned 32-bit integers are told apart although they are equally wide. A
         // negative offset is valid input for this row and could not be held by the body's
         // parameter.
         r.add("set_source_audio_sync_offset", [](MediaEngine&, const std::string&, std::uint32_t) {});
       },
       "body of set_source_audio_sync_offset does not fit its row: argument syncOffsetMs is i32, the body's "
       "parameter 3 takes u32"},
      {[](CommandStandIns& r) { r.add("stop_stream", [](const SharedState&) {}); },
       "body of stop_stream does not fit its row: the row locks the engine for writing (MediaEngine&), the body "
       "takes no engine"},
      {[](CommandStandIns& r) { r.add("get_stream_status", [](MediaEngine&) {}); },
       "body of get_stream_status does not fit its row: the row takes the engine's shared lock: its body takes const "
       "MediaEngine&"},
      {[](CommandStandIns& r) { r.add("stop_recording", [](const MediaEngine&) {}); },
       "body of stop_recording does not fit its row: the row takes the engine's exclusive lock: its body takes "
       "MediaEngine&"},
      {[](CommandStandIns& r) { r.add("get_scenes", [](const MediaEngine&) {}); },
       "body of get_scenes does not fit its row: the row uses no engine, parameter 1 takes const MediaEngine&"},
      {[](CommandStandIns& r) { r.add("list_audio_outputs", [](const SharedState&) {}); },
       "body of list_audio_outputs does not fit its row: the row gives no SharedState"},
      {[](CommandStandIns& r) { r.add("open_system_permission", [](const std::string&, app::EventEmitter&) {}); },
       "body of open_system_permission does not fit its row: parameter 2 (app::EventEmitter&) comes after an "
       "argument; what the frame gives comes first"},
      {[](CommandStandIns& r) { r.add("set_performance_mode", [](MediaEngine&, MediaEngine&, bool) {}); },
       "body of set_performance_mode does not fit its row: parameter 2 (MediaEngine&) is given twice"},
      // What the frame gives comes in any order; arguments by value or const reference.
      {[](CommandStandIns& r) {
         r.add("start_stream",
               [](app::EventEmitter&, MediaEngine&, const SharedState&, RtmpTarget) -> Result<void> { return {}; });
       },
       nullptr},
      {[](CommandStandIns& r) { r.add("list_cameras", [](const MediaEngine&) { return JsonValue::array(); }); },
       nullptr},
      {[](CommandStandIns& r) {
         r.add("pick_image_file", [](app::ShellServices&) -> Result<std::optional<std::string>> {
           return std::optional<std::string>();
         });
       },
       nullptr},
  };
  for (const auto& c : cases) {
    // A fresh registry for each case, because the first failure sticks and would hide the results
    // of later ones.
    CommandStandIns registry;
    c.add(registry);
    auto status = registry.status();
    if (c.error) {
      EXPECT_EQ(status.ok() ? "" : status.message(), c.error);
    } else {
      EXPECT_TRUE(status.ok()) << status.message();
    }
  }
}

// A stand-in that does not fit its row stops the core's start-up before anything starts.
TEST(StudioCore, StopsWhenAStandInDoesNotFitItsRow) {
  StudioCoreOptions options;
  options.load_state = [] { return AppState::default_state(); };
  // Shows whether start-up got as far as the engine. The create function below sets it before
  // failing, so a check made too late would be seen both here and in the message.
  bool engine_created = false;
  options.engine.create = [&](AppStateHandle) -> Result<std::shared_ptr<MediaEngine>> {
    engine_created = true;
    return fail("not reached");
  };
  auto core = stand_in_core(nullptr, std::move(options), [](CommandStandIns& commands) {
    // The row reads fps as u8. Counting the engine and the scene id, fps is the body's third
    // parameter, declared here as u32.
    commands.add("start_preview", [](MediaEngine&, const std::string&, std::uint32_t, std::uint32_t) {});
  });
  ASSERT_FALSE(core.ok());
  EXPECT_EQ(core.message(),
            "body of start_preview does not fit its row: argument fps is u8, the body's parameter 3 takes u32");
  EXPECT_FALSE(engine_created);
}

// Argument reading of every case in the table, straight through the dispatcher:
// accepted arguments get as far as the body.
TEST(Dispatcher, ReadsArgumentsByTheTable) {
  auto stand_ins = std::make_shared<CommandStandIns>();
  // One body serves the commands that have none of their own. It fails with a fixed text, which
  // makes reaching the body recognisable and different from an argument error.
  stand_ins->add_for_the_rest([](const BodyCall&) -> Result<std::string> { return fail("the body ran"); });
  // The engine slot must be filled here; with an empty one, commands that use the engine would
  // answer that they are not available instead of reaching the body.
  StandInDispatcher d(shared_with_engine(), stand_ins, nullptr, inline_poster());
  for (const auto& c : test::kArgCases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.args);
    auto got = call(d, c.cmd, c.args);
    EXPECT_FALSE(got.ok);
    // A case without an error text is one whose arguments are accepted, so the marker text of the
    // body is expected. Either way the call ends as a failure.
    std::string expected = c.error ? c.error : "the body ran";
    EXPECT_EQ(got.error, expected);
    // A failed outcome carries its text twice: plain in error and as a quoted JSON string in json.
    EXPECT_EQ(got.json, JsonValue(expected).dump());
  }
}

// The bodies echo what they were given, so the reply shows how each argument was converted on the
// way in and how each return type is written on the way out.
TEST(Dispatcher, GivesTheBodyTheTypedValues) {
  auto registry = std::make_shared<CommandStandIns>();
  registry->add("set_source_audio_gain", [](MediaEngine&, const std::string& source, float gain) {
    return JsonValue({source, gain});
  });
  registry->add("start_preview", [](MediaEngine&, std::string scene, std::uint8_t fps, std::uint32_t width) {
    return JsonValue({scene, static_cast<int>(fps), width});
  });
  registry->add("set_source_audio_sync_offset",
                [](MediaEngine&, const std::string&, std::int32_t offset) { return JsonValue(offset); });
  registry->add("reorder_sources",
                [](MediaEngine&, const std::string&, const std::vector<std::string>& ids) { return JsonValue(ids); });
  registry->add("update_source_config",
                [](MediaEngine&, const std::string&, const std::string&, const JsonValue& config) { return config; });
  // The kind arrives as text, is read into the enum and is named again here, so "browser" makes
  // the round trip through SourceKind.
  registry->add("add_source", [](MediaEngine&, const std::string&, SourceKind kind, const std::string& name) {
    return Result<std::string>(std::string(source_kind_name(kind)) + ":" + name);
  });
  registry->add("clear_hotkey", [](const std::string& action) -> std::optional<std::string> {
    if (action.empty()) return std::nullopt;
    return action;
  });
  // CompactJson marks text that is already JSON. For the name "1,2" the body builds [1,2], which
  // is sent as an array; returned as a plain string it would be quoted.
  registry->add("create_scene", [](const std::string& name) -> Result<CompactJson> { return CompactJson{"[" + name + "]"}; });
  ASSERT_TRUE(registry->status().ok()) << registry->status().message();
  StandInDispatcher d(shared_with_engine(), registry, nullptr, inline_poster());

  // An integer is accepted for a float argument: 3 is read as a float and written back as 3.0.
  EXPECT_EQ(call(d, "set_source_audio_gain", R"({"sourceId":"s","gainDb":3})").json, R"(["s",3.0])");
  EXPECT_EQ(call(d, "set_source_audio_gain", R"({"sourceId":"s","gainDb":3.5})").json, R"(["s",3.5])");
  // Both numbers are the largest of their types, 255 for u8 and 4294967295 for u32, so any
  // narrowing on the way would change the reply.
  EXPECT_EQ(call(d, "start_preview", R"({"sceneId":"a","fps":255,"previewWidth":4294967295})").json,
            R"(["a",255,4294967295])");
  // The lowest 32-bit signed value, which must survive without overflow or a lost sign.
  EXPECT_EQ(call(d, "set_source_audio_sync_offset", R"({"sourceId":"s","syncOffsetMs":-2147483648})").json,
            "-2147483648");
  // Order and repeats are kept: the reader does not treat the ids as a set, so "b" comes through
  // twice.
  EXPECT_EQ(call(d, "reorder_sources", R"({"sceneId":"a","orderedIds":["b","a","b"]})").json, R"(["b","a","b"])");
  EXPECT_EQ(call(d, "update_source_config", R"({"sceneId":"a","sourceId":"b","config":{"url":"x","width":1}})").json,
            R"({"url":"x","width":1})");
  // The reply forms: a text as a JSON string, an absent text as null, written JSON as it stands.
  EXPECT_EQ(call(d, "add_source", R"({"sceneId":"a","kind":"browser","name":"n \"q\""})").json,
            R"("browser:n \"q\"")");
  EXPECT_EQ(call(d, "clear_hotkey", R"({"action":"go"})").json, R"("go")");
  EXPECT_EQ(call(d, "clear_hotkey", R"({"action":""})").json, "null");
  EXPECT_EQ(call(d, "create_scene", R"({"name":"1,2"})").json, "[1,2]");
}

// The engine lock of the row is held while the body runs; without an engine
// the body never runs.
TEST(Dispatcher, TakesTheRowsEngineLockOrAnswersNotAvailable) {
  auto registry = std::make_shared<CommandStandIns>();
  std::atomic<int> runs{0};
  // Filled in later and changed between the two dispatchers. The probe and the bodies capture it
  // by reference, so they see whichever slot is under test at that moment.
  std::shared_ptr<EngineSlot> slot;
  // Whether another thread could take the lock shared / exclusively just now.
  auto probe = [&] {
    // Tries the lock from another thread because the body runs on this one, and a standard shared
    // mutex may not be tried again by a thread that already holds it. Waiting for the result keeps
    // the body, and with it the row's lock, in place during the probe.
    return std::async(std::launch::async, [&] {
             bool shared_free = slot->mutex().try_lock_shared();
             // Released before the exclusive try; otherwise the probe's own shared hold would make
             // that try fail.
             if (shared_free) slot->mutex().unlock_shared();
             bool exclusive_free = slot->mutex().try_lock();
             if (exclusive_free) slot->mutex().unlock();
             return JsonValue({shared_free, exclusive_free});
           })
        .get();
  };
  registry->add("stop_stream", [&](MediaEngine& engine) {
    ++runs;
    EXPECT_EQ(&engine, slot->get());
    return probe();
  });
  registry->add("get_stream_status", [&](const MediaEngine& engine) {
    ++runs;
    EXPECT_EQ(&engine, slot->get());
    return probe();
  });
  ASSERT_TRUE(registry->status().ok());

  // Created without an engine: the slot itself exists and can be locked, but it holds nothing.
  auto without = SharedState::create(AppState::default_state());
  slot = without.engine;
  StandInDispatcher absent(without, registry, nullptr, inline_poster());
  EXPECT_EQ(call(absent, "stop_stream", "{}").error, "command not available: stop_stream");
  EXPECT_EQ(call(absent, "get_stream_status", "{}").error, "command not available: get_stream_status");
  EXPECT_EQ(runs.load(), 0);

  auto with = shared_with_engine();
  slot = with.engine;
  StandInDispatcher present(with, registry, nullptr, inline_poster());
  // A writing row holds the lock exclusively, so another thread gets neither form.
  EXPECT_EQ(call(present, "stop_stream", "{}").json, "[false,false]");
  // A reading row holds it shared: another reader may join, giving true, while a writer is kept
  // out, giving false.
  EXPECT_EQ(call(present, "get_stream_status", "{}").json, "[true,false]");
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(probe(), JsonValue({true, true})) << "released after the body";
}

// A name that is no command and a call refused while it was read are answered
// at once; nothing runs.
TEST(Dispatcher, AnswersUnknownNamesAndRefusedCallsAtOnce) {
  auto stand_ins = std::make_shared<CommandStandIns>();
  int runs = 0;
  stand_ins->add_for_the_rest([&](const BodyCall&) -> Result<std::string> { return std::to_string(++runs); });
  std::vector<std::function<void()>> parked;  // tasks that never run
  // Tasks are stored and not run, so a reply can only come from dispatch itself. An empty list at
  // the end shows that the refusals were made before anything was posted.
  StandInDispatcher d(SharedState::create(AppState::default_state()), stand_ins, nullptr,
               [&](std::function<void()> task) { parked.push_back(std::move(task)); });
  EXPECT_EQ(call(d, "get_scenez", "{}").error, "Command get_scenez not found");
  // The name is inserted as it stands, so an empty one leaves two spaces in the message.
  EXPECT_EQ(call(d, "", "{}").error, "Command  not found");
  std::vector<CommandOutcome> got;
  // The third field carries an error found while the call was being read. The command exists, so
  // it is this text that ends the call, and it is passed on unchanged.
  d.dispatch(CommandCall{"delete_scene", JsonValue::object(), "invalid args `sceneId` for command `delete_scene`: "
                                                              "repeated key `sceneId`"},
             [&](CommandOutcome o) { got.push_back(std::move(o)); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].error, "invalid args `sceneId` for command `delete_scene`: repeated key `sceneId`");
  EXPECT_TRUE(parked.empty());
  EXPECT_EQ(runs, 0);
}

TEST(Dispatcher, BodyTextsAndEventsReachTheCallerInOrder) {
  auto registry = std::make_shared<CommandStandIns>();
  registry->add("set_active_scene", [](MediaEngine&, app::EventEmitter& events, const std::string& id) -> Result<void> {
    // The failing path returns before the event is sent, so a refused change announces nothing.
    if (id == "missing") return fail("Scene not found: missing");
    emit_event(events, "scene:active_changed", JsonValue(id));
    return {};
  });
  ASSERT_TRUE(registry->status().ok());
  // The same recorder receives the events and the notes made by the reply callback, which puts
  // both in one list and makes their order comparable.
  auto recorder = std::make_shared<test::EventRecorder>();
  StandInDispatcher d(shared_with_engine(), registry, recorder, inline_poster());
  for (const char* id : {"s1", "missing"}) {
    d.dispatch(CommandCall{"set_active_scene", JsonValue({{"sceneId", id}})},
               [&](CommandOutcome o) { recorder->note(std::string(o.ok ? "ok " : "error ") + o.json); });
  }
  // The event precedes the reply because the body emits it before returning. A Result<void> that
  // succeeds is written as null.
  std::vector<std::string> expected = {"event scene:active_changed \"s1\"", "ok null",
                                       "error \"Scene not found: missing\""};
  EXPECT_EQ(recorder->lines(), expected);
}

TEST(Dispatcher, ThrowingBodyStillAnswersOnce) {
  auto shared = SharedState::create(AppState::default_state());
  auto registry = std::make_shared<CommandStandIns>();
  // The exception must not leave the dispatcher, since a caller waiting for the reply would then
  // get none. It is turned into a failed outcome that names the command and adds the exception's
  // own text.
  registry->add("get_scenes", []() -> CompactJson { throw std::runtime_error("boom"); });
  StandInDispatcher d(shared, registry, nullptr, inline_poster());
  auto got = call(d, "get_scenes", "{}");
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.error, "command get_scenes failed: boom");
}

// auth_status answers inline, before dispatch returns, while the pool is busy
// and another command holds the engine lock.
TEST(Dispatcher, AuthStatusAnswersAtOnceWhileTheEngineIsHeld) {
  auto shared = SharedState::create(AppState::default_state());
  std::vector<std::function<void()>> parked;  // tasks that never run
  Dispatcher d(shared, nullptr, [&](std::function<void()> task) { parked.push_back(std::move(task)); });
  // Held by this thread until the test ends. An auth_status that tried to take the engine lock
  // would block here and not just answer late.
  std::unique_lock engine(shared.engine->mutex());
  bool answered = false;
  d.dispatch(CommandCall{"get_scenes", JsonValue::object()}, [&](CommandOutcome) { answered = true; });
  EXPECT_FALSE(answered);
  // The first call was posted and is still waiting, which stands for a pool that has no thread
  // free.
  EXPECT_EQ(parked.size(), 1u);

  CommandOutcome status;
  d.dispatch(CommandCall{"auth_status", JsonValue::object()}, [&](CommandOutcome o) { status = o; });
  EXPECT_TRUE(status.ok);
  EXPECT_EQ(status.json, R"({"logged_in":false,"user":null})");
  // Still the one task from before: auth_status was answered without posting anything.
  EXPECT_EQ(parked.size(), 1u);
}

// A cut without a preview scene is answered from the pool at once, while the
// engine's lane is taken (its tasks never run here); with a preview scene the
// call joins the engine's lane.
TEST(Dispatcher, ACutWithoutAPreviewSceneIsAnsweredBeforeTheEngineLane) {
  auto shared = shared_with_engine();
  std::vector<std::function<void()>> engine_lane;  // a busy engine: nothing here runs
  TaskLanes lanes = TaskLanes::all_on(inline_poster());
  // Only the lane for engine writes is replaced; the others still run at once. A task in this list
  // is thus one that chose the engine's lane.
  lanes.engine_writes = [&](std::function<void()> task) { engine_lane.push_back(std::move(task)); };
  Dispatcher d(shared, nullptr, lanes);

  auto cut = call(d, "cut_to_program", "{}");
  EXPECT_FALSE(cut.ok);
  EXPECT_EQ(cut.error, "Studio mode not active");
  EXPECT_TRUE(engine_lane.empty());

  // The preview scene is the one thing changed between the two calls, so it alone decides which
  // lane the second cut takes.
  shared.app_state->write([](AppState& s) { s.studio_preview_scene_id = "scene-b"; });
  bool answered = false;
  d.dispatch(CommandCall{"cut_to_program", JsonValue::object()}, [&](CommandOutcome) { answered = true; });
  EXPECT_FALSE(answered);
  // The task stays parked on purpose: running it would hand the placeholder engine to the real
  // body.
  EXPECT_EQ(engine_lane.size(), 1u);
}

TEST(AuthStatus, WritesTheSignedInUserWithoutTokens) {
  AuthSession session;
  // Covers the three forms a text can take in the reply: present, absent, which is written as
  // null, and containing quotes, which must be escaped.
  session.user = AuthUser{"u-1", std::string("a@b.c"), std::nullopt, std::string("al \"x\"")};
  session.refresh_token = "secret-refresh";
  auto shared = SharedState::create(AppState::default_state(), nullptr, session);
  Dispatcher d(shared, nullptr, inline_poster());
  auto got = call(d, "auth_status", "{}");
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.json,
            R"({"logged_in":true,"user":{"sub":"u-1","email":"a@b.c","name":null,"preferred_username":"al \"x\""}})");
  // Searches the whole reply, so the refresh token may not show up under any key.
  EXPECT_EQ(got.json.find("secret"), std::string::npos);
}

// Calls on the real pool run concurrently and every one is answered once.
TEST(StudioCore, AnswersManyConcurrentCalls) {
  auto recorder = std::make_shared<test::EventRecorder>();
  auto core = StudioCore::start(recorder, {});
  ASSERT_FALSE(core->shared().app_state->snapshot().scenes.empty());
  // Atomic because replies come from pool threads as well as from this one.
  std::atomic<int> answers{0};
  std::atomic<int> signed_out{0};
  constexpr int kCalls = 400;
  for (int i = 0; i < kCalls; ++i) {
    // Even calls are answered on this thread and odd ones go through the pool, so the two kinds
    // overlap; 400 calls give 200 of each.
    bool status = i % 2 == 0;
    core->dispatcher().dispatch(CommandCall{std::string(status ? "auth_status" : "get_settings"), JsonValue::object()},
                                            [&, status](CommandOutcome o) {
                                              ++answers;
                                              if (status && o.ok && o.json == R"({"logged_in":false,"user":null})")
                                                ++signed_out;
                                            });
  }
  // Must come before the counts are read: it waits until the calls in flight are answered.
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
  auto shared = shared_with_engine();
  auto registry = std::make_shared<CommandStandIns>();
  std::atomic<bool> engine_body_ran{false};
  registry->add("stop_stream", [&](MediaEngine&) { engine_body_ran = true; });
  registry->add("rename_scene", [](const SharedState& shared, const std::string&, const std::string& name) {
    // Changes the first scene whatever id was sent, which is why the call below can use an id that
    // matches no scene.
    shared.app_state->write([&](AppState& s) { s.scenes[0].name = name; });
  });
  ASSERT_TRUE(registry->status().ok());
  std::vector<std::thread> threads;
  std::mutex threads_mutex;
  // Gives each task a thread of its own, so a task blocked on the engine cannot hold up another
  // for want of a thread. What could still block is a lock shared between the commands, and that
  // is what is tested.
  StandInDispatcher d(shared, registry, nullptr, [&](std::function<void()> task) {
    std::lock_guard lock(threads_mutex);
    threads.emplace_back(std::move(task));
  });

  // Taken before stop_stream is sent, so that its body is sure to find the engine locked.
  std::unique_lock held(shared.engine->mutex());  // a long rebuild
  std::promise<void> stopped;
  d.dispatch(CommandCall{"stop_stream", JsonValue::object()}, [&](CommandOutcome) { stopped.set_value(); });
  std::promise<CommandOutcome> renamed;
  d.dispatch(CommandCall{"rename_scene", JsonValue({{"sceneId", "x"}, {"newName", "Live"}})},
                         [&](CommandOutcome o) { renamed.set_value(o); });
  auto rename = renamed.get_future();
  // The wait is bounded so that a command stuck behind the engine shows as a failure, not as a
  // test that hangs.
  ASSERT_EQ(rename.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(rename.get().ok);
  EXPECT_EQ(shared.app_state->snapshot().scenes[0].name, "Live");
  bool status_ok = false;
  d.dispatch(CommandCall{"auth_status", JsonValue::object()}, [&](CommandOutcome o) { status_ok = o.ok; });
  EXPECT_TRUE(status_ok);
  EXPECT_FALSE(engine_body_ran.load());

  // Must come before the wait and the joins below, since the stop_stream thread cannot finish
  // while this lock is held.
  held.unlock();
  auto stop = stopped.get_future();
  EXPECT_EQ(stop.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(engine_body_ran.load());
  std::lock_guard lock(threads_mutex);
  // The tasks use locals of this test, so their threads have to end before those locals do.
  for (auto& t : threads) t.join();
}

// A body that saves and then goes on with the engine's part has its save
// written meanwhile, on a writer of its own rather than once the body is done,
// and the call is answered once both are: the answer takes the longer of the
// two, not their sum.
TEST(Dispatcher, ASaveIsWrittenWhileTheBodyGoesOnAndTheAnswerWaitsForIt) {
  test::TempDir dir;
  // Points the save into the temporary directory; the path checked below is built from the same
  // directory. This must be set before the body saves.
  test::ScopedEnv appdata("APPDATA", dir.path().c_str());
  test::ScopedEnv data("XDG_DATA_HOME", (dir.path() / "data").c_str());
  test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  const std::filesystem::path file = dir.path() / "orvex" / "state.json";
  auto on_disk = [&](const std::string& id) {
    std::error_code ec;
    // The existence test comes first and reports through an error code, because polling starts
    // before the file may have been written.
    return std::filesystem::exists(file, ec) && test::read_file(file).find(id) != std::string::npos;
  };
  auto shared = shared_with_engine();
  auto registry = std::make_shared<CommandStandIns>();
  bool written_meanwhile = false;
  registry->add("set_active_scene", [&](MediaEngine&, const SharedState& shared,
                                       const std::string& id) -> Result<void> {
    // The change and the save request are made in one write, so the state handed to the save is
    // the one that holds the new id. The result of the inner function comes back out as the result
    // of the write.
    auto saved = shared.app_state->write([&](AppState& s) {
      s.active_scene_id = id;
      return save_app_state(s);
    });
    if (!saved) return saved;
    // The engine's part, as long as the save takes to land.
    written_meanwhile = test::eventually([&] { return on_disk(id); }, std::chrono::seconds(20));
    return success();
  });
  ASSERT_TRUE(registry->status().ok()) << registry->status().message();
  StandInDispatcher d(shared, registry, nullptr, inline_poster());
  auto got = call(d, "set_active_scene", R"({"sceneId":"scene-written-meanwhile"})");
  EXPECT_TRUE(got.ok) << got.error;
  EXPECT_TRUE(written_meanwhile);
  EXPECT_TRUE(on_disk("scene-written-meanwhile"));
}

}  // namespace
}  // namespace orvex

namespace orvex {
namespace {

TEST(StudioCore, CreatesTheEngineFromTheLoadedStateOrStops) {
  StudioCoreOptions failing;
  failing.load_state = [] { return AppState::default_state(); };
  // The message of a failing engine is kept and given a prefix, and no core is returned.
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
    // Renames a scene so that the loaded state can be told from a default one when the engine is
    // created.
    s.scenes[0].name = "Loaded";
    return s;
  };
  options.engine.create = [&](AppStateHandle state) -> Result<std::shared_ptr<MediaEngine>> {
    // Keeps the handle for comparison later. The state has to be loaded before this runs, as an
    // engine may read it while being created.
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
  // Compares shared pointers, so the sampler must hold this very counter; another one that also
  // stands at zero would not pass.
  EXPECT_EQ(core->shared().perf->read([](const PerfSample& s) { return s.frame_counter; }), counter);
}

}  // namespace
}  // namespace orvex

namespace orvex {
namespace {

using namespace std::chrono_literals;

// What a call's answer was and how long it took to come.
struct Timed {
  // Becomes ready when the reply callback runs, on whichever thread that is.
  std::future<CommandOutcome> answer;
  std::chrono::steady_clock::time_point sent = std::chrono::steady_clock::now();
};

// Unlike call(), this does not need the reply before dispatch returns. The promise is shared with
// the callback and so lives until a late answer has been set. A second reply would throw from
// set_value.
Timed send(Dispatcher& d, std::string_view name, JsonValue args = JsonValue::object()) {
  auto promise = std::make_shared<std::promise<CommandOutcome>>();
  // Built before dispatch, so the measured time includes whatever runs inside dispatch itself.
  Timed t{promise->get_future()};
  d.dispatch(CommandCall{std::string(name), std::move(args)},
             [promise](CommandOutcome o) { promise->set_value(std::move(o)); });
  return t;
}

// The page's polls while everything that can wait does: eight slow bodies
// (dry runs to a silent ingest), a long exclusive engine operation with more
// writers queued behind it, and more readers than the pool has threads
// waiting for the engine. The polls are answered at once, the stream's and
// the recording's status afresh without the engine's lock; a ninth slow call
// is answered busy at once; in the end every call is answered.
TEST(CommandLanes, PollsAreAnsweredWhileSlowBodiesAndTheEngineWait) {
  std::promise<void> release_all;
  // Shared so that many bodies can wait for one signal. This and the counters are declared before
  // the core, so they outlive it and the bodies that use them.
  std::shared_future<void> release = release_all.get_future().share();
  std::atomic<int> slow_running{0};
  std::promise<void> engine_taken;
  std::atomic<int> status_reads{0};
  std::atomic<int> recording_reads{0};
  static int token = 0;
  StudioCoreOptions options;
  // Fewer threads than the eight readers sent later, so readers that blocked pool threads while
  // waiting for the engine would leave none for the polls.
  options.pool_threads = 4;
  options.load_state = [] { return AppState::default_state(); };
  options.load_auth = [] { return AuthSession{}; };
  options.engine.create = [](AppStateHandle) -> Result<std::shared_ptr<MediaEngine>> {
    return std::shared_ptr<MediaEngine>(std::shared_ptr<void>(), reinterpret_cast<MediaEngine*>(&token));
  };
  auto started = stand_in_core(nullptr, std::move(options), [&](CommandStandIns& r) {
    r.add("stream_dry_run", [&, release](const RtmpTarget&) {
      ++slow_running;
      release.wait();
      return std::string("Dry run timed out");
    });
    r.add("start_stream", [&, release](MediaEngine&, const RtmpTarget&) {
      // Signals from inside the body, when the exclusive lock is already held. A promise can be
      // set only once, so this test may send start_stream a single time.
      engine_taken.set_value();
      release.wait();
    });
    r.add("stop_stream", [](MediaEngine&) {});
    r.add("list_screens", [](const MediaEngine&) { return JsonValue::array(); });
    // Returns how often the body has run, so a remembered answer would repeat an old number and a
    // fresh read gives the next one.
    r.add("get_stream_status", [&](const MediaEngine&) { return CompactJson{std::to_string(++status_reads)}; });
    r.add("get_recording_status", [&](const MediaEngine&) { return CompactJson{std::to_string(++recording_reads)}; });
    r.add("get_perf_metrics", [](const SharedState& s) { return CompactJson{perf_metrics_json(perf_metrics(*s.perf))}; });
  });
  ASSERT_TRUE(started.ok()) << started.message();
  auto core = std::move(*started);
  Dispatcher& d = core->dispatcher();
  // Lets the waiting bodies go even when an assertion leaves the test early. It is declared after
  // the core and so destroyed before it, which means the bodies are released before the core is
  // taken down. The flag prevents a second set_value, which would throw, and from a destructor
  // that would end the program.
  struct Release {
    std::promise<void>& p;
    bool done = false;
    void now() {
      if (!done) p.set_value();
      done = true;
    }
    ~Release() { now(); }
  } releaser{release_all};

  // With nothing in flight.
  auto quiet_status = send(d, "get_stream_status");
  ASSERT_EQ(quiet_status.answer.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(quiet_status.answer.get().json, "1");
  auto quiet_recording = send(d, "get_recording_status");
  ASSERT_EQ(quiet_recording.answer.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(quiet_recording.answer.get().json, "1");
  auto quiet_perf = send(d, "get_perf_metrics");
  ASSERT_EQ(quiet_perf.answer.wait_for(30s), std::future_status::ready);
  auto quiet_took = std::chrono::steady_clock::now() - quiet_perf.sent;

  JsonValue target = JsonValue::parse(R"({"target":["Main","rtmp://127.0.0.1:1/live","abcdefgh12345"]})");
  constexpr int kSlowLimit = 8;  // slow calls in flight at once; the next one is answered busy
  std::vector<Timed> held;
  for (int i = 0; i < kSlowLimit; ++i) held.push_back(send(d, "stream_dry_run", target));
  // Accepted although eight slow calls are already out, so it does not count towards their limit.
  held.push_back(send(d, "start_stream", target));
  // Waits until the engine is really held; otherwise the stop_stream calls below could slip in
  // ahead of it and be answered.
  ASSERT_EQ(engine_taken.get_future().wait_for(30s), std::future_status::ready);
  for (int i = 0; i < 3; ++i) held.push_back(send(d, "stop_stream"));
  for (int i = 0; i < 8; ++i) held.push_back(send(d, "list_screens"));
  // Polls for up to 30 seconds, 3000 turns of 10 ms, until all eight dry runs are inside their
  // bodies.
  for (int i = 0; i < 3000 && slow_running.load() < kSlowLimit; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(slow_running.load(), kSlowLimit);

  auto busy = send(d, "stream_dry_run", target);
  // A wait of zero only looks at the state, so the busy answer must already have been given inside
  // dispatch.
  ASSERT_EQ(busy.answer.wait_for(0s), std::future_status::ready) << "answered before dispatch returned";
  EXPECT_EQ(busy.answer.get().error,
            "busy: 8 slow commands are already running; try stream_dry_run again when one has answered");

  // Far below the seconds the held bodies wait, yet far above a poll's time on a busy machine.
  constexpr auto kPrompt = 2s;
  auto perf = send(d, "get_perf_metrics");
  auto status = send(d, "get_stream_status");
  auto recording = send(d, "get_recording_status");
  ASSERT_EQ(perf.answer.wait_for(kPrompt), std::future_status::ready) << "get_perf_metrics waited";
  auto perf_took = std::chrono::steady_clock::now() - perf.sent;
  ASSERT_EQ(status.answer.wait_for(kPrompt), std::future_status::ready) << "get_stream_status waited";
  auto status_took = std::chrono::steady_clock::now() - status.sent;
  EXPECT_TRUE(perf.answer.get().ok);
  // The quiet poll was read 1, so 2 shows that the body ran again although start_stream holds the
  // engine exclusively.
  EXPECT_EQ(status.answer.get().json, "2") << "read afresh while the engine is held";
  ASSERT_EQ(recording.answer.wait_for(kPrompt), std::future_status::ready) << "get_recording_status waited";
  EXPECT_EQ(recording.answer.get().json, "2") << "read afresh while the engine is held";
  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  // The times go into the test report for information; apart from the limit of kPrompt, no
  // assertion is made on them.
  RecordProperty("poll_ms_quiet", std::to_string(ms(quiet_took)));
  RecordProperty("poll_ms_busy", std::to_string(ms(perf_took)));
  RecordProperty("status_ms_busy", std::to_string(ms(status_took)));
  std::printf("polls: %lld ms with nothing in flight, %lld ms (figures) and %lld ms (status) with every lane held\n",
              static_cast<long long>(ms(quiet_took)), static_cast<long long>(ms(perf_took)),
              static_cast<long long>(ms(status_took)));
  // All 20 held calls, 8 dry runs, 1 start, 3 stops and 8 screen lists, must still be unanswered.
  // This shows that the load lasted through the polls.
  for (auto& h : held) EXPECT_EQ(h.answer.wait_for(0s), std::future_status::timeout);

  // Opens the dry runs and start_stream together; once the latter gives up the engine, the queued
  // writers and readers can follow.
  releaser.now();
  for (auto& h : held) {
    ASSERT_EQ(h.answer.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(h.answer.get().ok);
  }
  auto after = send(d, "get_stream_status");
  ASSERT_EQ(after.answer.wait_for(30s), std::future_status::ready);
  // Exactly 3: each of the three polls ran the body once, with no extra read while the engine was
  // held.
  EXPECT_EQ(after.answer.get().json, "3");
  auto recording_after = send(d, "get_recording_status");
  ASSERT_EQ(recording_after.answer.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(recording_after.answer.get().json, "3") << "read afresh once the engine is free";
}

}  // namespace
}  // namespace orvex
