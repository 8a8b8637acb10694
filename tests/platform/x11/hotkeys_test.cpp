/*
 * Checks that hotkey text becomes the right modifier mask and keysym, and that key presses on an X
 * server reach the handlers registered for them. The parser tests are plain tables of input and
 * expected result. The shortcut tests run against an X server owned by the fixture: they parse an
 * accelerator, register it with a labelled handler, send keys with xdotool and compare the
 * recorded order of downs and ups. Handlers run while the test thread waits, so the recorder
 * shared by both is locked.
 */
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <xcb/xproto.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/x11/accelerator.hpp"
#include "platform/x11/global_shortcuts.hpp"
#include "support/support.hpp"
#include "support/xvfb.hpp"

namespace orvex::platform::x11 {
namespace {

// Modifier masks as the X server reports them: Alt is expected on Mod1 and Super on Mod4, the
// usual keymap layout.
constexpr std::uint16_t kCtrl = XCB_MOD_MASK_CONTROL;
constexpr std::uint16_t kShift = XCB_MOD_MASK_SHIFT;
constexpr std::uint16_t kAlt = XCB_MOD_MASK_1;
constexpr std::uint16_t kSuper = XCB_MOD_MASK_4;

TEST(ParseAccelerator, ReadsTheGlobalShortcutNotation) {
  struct Case { const char* text; std::uint16_t mods; std::uint32_t keysym; };
  // The keysym is the unshifted one even when Shift is in the mask: "CmdOrCtrl+Shift+S" gives
  // XK_s, and "Shift+9" gives XK_9 rather than the parenthesis.
  const Case cases[] = {
      {"F1", 0, XK_F1},
      {"F24", 0, XK_F24},
      {"CmdOrCtrl+Shift+S", kCtrl | kShift, XK_s},
      {"CommandOrControl+Shift+Space", kCtrl | kShift, XK_space},
      {"ctrl+alt+delete", kCtrl | kAlt, XK_Delete},
      {"Super+KeyQ", kSuper, XK_q},
      {"Alt+Digit3", kAlt, XK_3},
      {"Shift+9", kShift, XK_9},
      {"Control+Plus", kCtrl, XK_plus},
      {"Option+ArrowUp", kAlt, XK_Up},
      {"Shift+Num5", kShift, XK_KP_5},
      {"Ctrl+-", kCtrl, XK_minus},
      {"CmdOrCtrl+Shift+M", kCtrl | kShift, XK_m},
      {" Ctrl + Enter ", kCtrl, XK_Return},
      {"MediaPlayPause", 0, 0x1008ff14},
  };
  for (const auto& c : cases) {
    auto parsed = parse_accelerator(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.message();
    EXPECT_EQ(parsed->modifiers, c.mods) << c.text;
    EXPECT_EQ(parsed->keysym, c.keysym) << c.text;
  }
}

TEST(ParseAccelerator, NamesWhatIsWrong) {
  struct Case { const char* text; const char* message; };
  // An empty token is reported before anything else: "Ctrl++S" splits into "Ctrl", "" and "S". The
  // last two rows break the one-main-key rule from both sides, with no main key and with two.
  const Case cases[] = {
      {"Ctrl++S", "empty token in hotkey \"Ctrl++S\""},
      {"Ctrl+", "empty token in hotkey \"Ctrl+\""},
      {"", "empty token in hotkey \"\""},
      {"Ctrl+Banana", "unrecognised key \"Banana\" in hotkey \"Ctrl+Banana\""},
      {"F25", "unrecognised key \"F25\" in hotkey \"F25\""},
      {"Ctrl+Shift", "hotkey \"Ctrl+Shift\" is not modifiers followed by one main key"},
      {"A+B", "hotkey \"A+B\" is not modifiers followed by one main key"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_accelerator(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.message(), c.message);
  }
}

// Collects what the handlers saw.
struct Presses {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> seen;

  // The label is copied into each closure, so several shortcuts can share one list and their
  // relative order stays visible.
  ShortcutHandler handler(std::string name) {
    return [this, name](ShortcutState s) {
      std::lock_guard lock(mutex);
      seen.push_back(name + (s == ShortcutState::pressed ? " down" : " up"));
      changed.notify_all();
    };
  }
  // The count is a running total, not the number of new entries: after waiting for 2, the next
  // press needs 4. On timeout the shorter list is returned, so the caller's comparison fails and
  // shows what arrived.
  std::vector<std::string> wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= count; });
    return seen;
  }
};

// One key stroke is a press and a release, so it adds two entries to the recorder.
void press(const std::string& keys) { ASSERT_EQ(test::run({"xdotool", "key", "--clearmodifiers", keys}), 0); }

class GlobalShortcutsTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so key grabs never carry over from one test to the
  // next.
  test::Xvfb x{640, 480};
};

TEST_F(GlobalShortcutsTest, PressAndReleaseReachTheHandlerWithAndWithoutLocks) {
  ASSERT_TRUE(x.ok());
  auto shortcuts = GlobalShortcuts::open();
  ASSERT_TRUE(shortcuts.ok()) << shortcuts.message();
  Presses presses;
  ASSERT_TRUE((*shortcuts)->register_shortcut(*parse_accelerator("F1"), "F1", presses.handler("F1")).ok());
  ASSERT_TRUE((*shortcuts)->register_shortcut(*parse_accelerator("CmdOrCtrl+Shift+S"), "S", presses.handler("S")).ok());
  press("F1");
  EXPECT_EQ(presses.wait_for(2), (std::vector<std::string>{"F1 down", "F1 up"}));
  press("ctrl+shift+s");
  EXPECT_EQ(presses.wait_for(4), (std::vector<std::string>{"F1 down", "F1 up", "S down", "S up"}));
  // NumLock and CapsLock on: the same shortcuts still fire.
  ASSERT_EQ(test::run({"xdotool", "key", "Num_Lock", "Caps_Lock"}), 0);
  press("F1");
  // Lock keys set extra bits in the event's modifier state, and an X key grab matches that state
  // exactly, so a grab for bare F1 alone would miss this press.
  auto seen = presses.wait_for(6);
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[4], "F1 down");
  ASSERT_EQ(test::run({"xdotool", "key", "Num_Lock", "Caps_Lock"}), 0);
}

TEST_F(GlobalShortcutsTest, RefusesTakenShortcutsAndForgetsUnregisteredOnes) {
  ASSERT_TRUE(x.ok());
  auto mine = GlobalShortcuts::open();
  // A second connection plays the part of another program, since X refuses a grab that a different
  // client already holds.
  auto other = GlobalShortcuts::open();
  ASSERT_TRUE(mine.ok() && other.ok());
  Presses presses;
  auto f2 = *parse_accelerator("F2");
  ASSERT_TRUE((*mine)->register_shortcut(f2, "F2", presses.handler("F2")).ok());
  auto again = (*mine)->register_shortcut(f2, "F2", presses.handler("again"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.message(), "hotkey F2 is already registered");
  auto taken = (*other)->register_shortcut(f2, "F2", presses.handler("other"));
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.message(), "hotkey F2 is already taken by another program");
  EXPECT_EQ((*other)->count(), 0u);

  (*mine)->unregister_all();
  EXPECT_EQ((*mine)->count(), 0u);
  // Free again: the other connection may take it now, and only it hears the key.
  ASSERT_TRUE((*other)->register_shortcut(f2, "F2", presses.handler("other")).ok());
  press("F2");
  // The labels show who heard the key: a grab left behind by the first connection would have
  // recorded "F2 down".
  EXPECT_EQ(presses.wait_for(2), (std::vector<std::string>{"other down", "other up"}));
}

}  // namespace
}  // namespace orvex::platform::x11
