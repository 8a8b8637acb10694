// Listings on an X server started the way people start one by hand: without
// -noreset, so that it resets whenever its last client leaves.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/x11/capture_support.hpp"
#include "platform/x11/monitors.hpp"
#include "platform/x11/windows.hpp"
#include "support/xvfb.hpp"

// After gtest: Xlib's None macro clashes with one of its names.
#include <X11/Xlib.h>

using namespace orvex;

namespace {

constexpr int kWidth = 640, kHeight = 480;

// Interns a marker atom on a connection of its own and closes it again: the
// close makes a server without other clients reset, which forgets the atom.
bool marker_survives_a_client_leaving() {
  Display* writer = XOpenDisplay(nullptr);
  if (writer == nullptr) return false;
  XInternAtom(writer, "ORVEX_RESET_MARKER", False);
  XSync(writer, False);
  XCloseDisplay(writer);
  Display* reader = nullptr;
  // A client that comes in during a reset is dropped: try a few times.
  for (int i = 0; i < 50 && reader == nullptr; ++i) reader = XOpenDisplay(nullptr);
  if (reader == nullptr) return false;
  const Atom marker = XInternAtom(reader, "ORVEX_RESET_MARKER", True);
  XCloseDisplay(reader);
  return marker != None;
}

}  // namespace

// The cause of the listings that failed now and then: each listing opened
// and closed a connection of its own, and on a server with no other client
// that close made the server reset; whoever connected during the reset was
// dropped right after its set-up request. The studio now keeps its query
// connection open, so the server no longer resets under it.
TEST(X11ListingOnAResettingServer, AListingKeepsTheServerFromResetting) {
  test::Xvfb xvfb(kWidth, kHeight, {}, /*resets_when_idle=*/true);
  ASSERT_TRUE(xvfb.ok());
  auto monitors = platform::x11::list_monitors();
  ASSERT_TRUE(monitors.ok()) << monitors.message();
  EXPECT_TRUE(marker_survives_a_client_leaving());
}

TEST(X11ListingOnAResettingServer, AThousandListingsInARowAllGiveTheScreen) {
  test::Xvfb xvfb(kWidth, kHeight, {}, /*resets_when_idle=*/true);
  ASSERT_TRUE(xvfb.ok());
  // On the old code a reset took close to a second here: give up after two
  // minutes rather than run into the test's own time limit.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  int wrong = 0, done = 0;
  std::string first_failure;
  for (; done < 1000 && std::chrono::steady_clock::now() < give_up; ++done) {
    auto supported = platform::x11::capture_supported();
    auto monitors = platform::x11::list_monitors();
    auto windows = platform::x11::list_windows();
    const bool right = supported.ok() && *supported && monitors.ok() && monitors->size() == 1 &&
                       monitors->front().rect == (platform::x11::Rect{0, 0, kWidth, kHeight}) && windows.ok();
    if (!right) {
      if (first_failure.empty())
        first_failure = !supported.ok() ? supported.message() : !monitors.ok() ? monitors.message()
                                                            : !windows.ok()    ? windows.message()
                                                                               : "wrong monitor list";
      ++wrong;
    }
  }
  EXPECT_EQ(done, 1000);
  EXPECT_EQ(wrong, 0) << first_failure;
}
