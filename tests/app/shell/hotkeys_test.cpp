/*
 * Registers hotkeys on a private X server, presses real keys with xdotool and checks which events
 * come out. The bindings go through register_hotkeys into a GlobalShortcuts; a key press then
 * reaches the RecordingEmitter, whose lock and condition let the test wait for it. Log lines are
 * captured beside this, to compare the warnings with the failures returned. The X server has to be
 * up before the shortcuts are opened, and the bindings registered before a key is pressed.
 */
#include "app/shell/hotkeys.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/log_capture.hpp"
#include "support/support.hpp"
#include "support/xvfb.hpp"

namespace orvex::app {
namespace {

struct RecordingEmitter : EventEmitter {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, std::string>> events;
  void emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), std::move(payload));
    changed.notify_all();
  }
  // Returns as soon as `n` events are there, counting those that came before the call, or when the
  // limit runs out. The copy can hold fewer than `n`, so the caller still has to compare the
  // events.
  std::vector<std::pair<std::string, std::string>> wait_for(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, limit, [&] { return events.size() >= n; });
    return events;
  }
};

struct LogCapture : test::LogCapture {
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      // Cuts off everything before "orvex: ", time stamp and level included, so the texts can be
      // compared exactly. A warning without that prefix would make substr throw.
      if (l.find(" WARN ") != std::string::npos) out.push_back(l.substr(l.find("orvex: ")));
    }
    return out;
  }
};

TEST(RegisterHotkeys, SkipsBlanksWarnsOncePerBadBindingAndEmitsOnPressOnly) {
  test::Xvfb x(640, 480);
  ASSERT_TRUE(x.ok());
  auto shortcuts = platform::x11::GlobalShortcuts::open();
  ASSERT_TRUE(shortcuts.ok()) << shortcuts.message();
  auto recording = std::make_shared<RecordingEmitter>();
  RecordingEmitter& emitter = *recording;
  LogCapture logs;
  // Of the six bindings, the empty one and the one of spaces are skipped silently, "Ctrl++S" does
  // not parse, and the second F1 is a duplicate. That leaves scene_1 and start_stream, hence a
  // count of 2 with two failures.
  auto failures = register_hotkeys(**shortcuts, recording,
                   {{"scene_1", "F1"},
                    {"scene_2", ""},
                    {"scene_3", "   "},
                    {"scene_4", "Ctrl++S"},
                    {"scene_5", "F1"},
                    {"start_stream", "CmdOrCtrl+Shift+S"}});
  EXPECT_EQ((*shortcuts)->count(), 2u);
  // The failed bindings come back with the text that was logged.
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].binding, (HotkeyBinding{"scene_4", "Ctrl++S"}));
  EXPECT_EQ(failures[1].binding, (HotkeyBinding{"scene_5", "F1"}));
  EXPECT_EQ("orvex: " + failures[1].message, logs.warnings().at(1));
  EXPECT_EQ(logs.warnings(),
            (std::vector<std::string>{
                "orvex: Failed to register hotkey 'Ctrl++S' for action 'scene_4': empty token in hotkey \"Ctrl++S\"",
                "orvex: Failed to register hotkey 'F1' for action 'scene_5': hotkey F1 is already registered"}));

  ASSERT_EQ(test::run({"xdotool", "key", "F1"}), 0);
  ASSERT_EQ(test::run({"xdotool", "key", "ctrl+shift+s"}), 0);
  auto events = emitter.wait_for(2, std::chrono::seconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a release must not add a third
  std::lock_guard lock(emitter.mutex);
  // Comparing the whole list checks the order and the number of events as well, and that the
  // payload is the action as a quoted JSON string.
  EXPECT_EQ(emitter.events, (std::vector<std::pair<std::string, std::string>>{
                                {"hotkey:action", "\"scene_1\""}, {"hotkey:action", "\"start_stream\""}}));
}

TEST(RegisterHotkeys, ReplacesTheWholeSetAndAnEmptyListClearsIt) {
  test::Xvfb x(640, 480);
  ASSERT_TRUE(x.ok());
  auto shortcuts = platform::x11::GlobalShortcuts::open();
  ASSERT_TRUE(shortcuts.ok());
  auto recording = std::make_shared<RecordingEmitter>();
  RecordingEmitter& emitter = *recording;
  register_hotkeys(**shortcuts, recording, {{"scene_1", "F1"}, {"scene_2", "F2"}});
  register_hotkeys(**shortcuts, recording, {{"scene_2", "F2"}});
  EXPECT_EQ((*shortcuts)->count(), 1u);
  // F1 is pressed first: were its old binding still in place, scene_1 would stand ahead of scene_2
  // in the list.
  ASSERT_EQ(test::run({"xdotool", "key", "F1", "F2"}), 0);
  auto events = emitter.wait_for(1, std::chrono::seconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    std::lock_guard lock(emitter.mutex);
    EXPECT_EQ(emitter.events, (std::vector<std::pair<std::string, std::string>>{{"hotkey:action", "\"scene_2\""}}));
  }
  register_hotkeys(**shortcuts, recording, {});
  EXPECT_EQ((*shortcuts)->count(), 0u);
}

}  // namespace
}  // namespace orvex::app
