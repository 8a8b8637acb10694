/*
 * Follows preview pictures from a channel through forward_preview_frames into a PreviewSlot, which
 * the scheme response serves, and on to the page, which is told by a script or draws the picture
 * itself. The tests play the sender and stand in for the page with recording types. A forwarder
 * runs on its own thread until its channel closes, so the tests drop the sender, join, and only
 * then read what was recorded. The last tests cover the holder of several forwarders and the relay
 * to whichever page is attached.
 */
#include "app/shell/preview_image.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "support/log_capture.hpp"

namespace orvex::app {
namespace {

struct CountingPage : MainPageScripts {
  std::mutex mutex;
  std::vector<std::string> scripts;
  // What each script call answers. It is read on the forwarder's thread, so a test sets it before
  // starting that thread.
  Outcome outcome = Outcome::requested;
  Outcome evaluate_in_main(const std::string& script) override {
    std::lock_guard lock(mutex);
    scripts.push_back(script);
    return outcome;
  }
};

// A window that draws the pictures itself.
struct DrawingPage : CountingPage {
  std::vector<JpegBytes> drawn;
  // Answering true tells the forwarder that the picture has been taken; after the first one, it
  // then runs no more scripts for the page.
  bool draw_picture(const JpegBytes& jpeg) override {
    std::lock_guard lock(mutex);
    drawn.push_back(jpeg);
    return true;
  }
};

// The log lines without their leading time stamp.
struct Logs : test::LogCapture {
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    // Only the stamp and one space go, so the expected texts begin with the space that is left
    // before the level. A line without a space stays whole, since npos + 1 is 0.
    for (const auto& line : lines()) out.push_back(line.substr(line.find(' ') + 1));
    return out;
  }
};

// The name must match exactly, case included. A missing header gives the same "" as an empty one.
std::string header(const platform::webview::SchemeResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "";
}

TEST(PreviewScheme, AnswersAnEmptyJpegBeforeTheFirstPictureThenTheLatest) {
  PreviewSlot slot;
  // No picture yet is not an error: the answer is still a 200 of type image/jpeg, just with no
  // bytes.
  auto before = preview_image_response(slot);
  EXPECT_EQ(before.status, 200);
  EXPECT_EQ(before.content_type, "image/jpeg");
  EXPECT_EQ(header(before, "cache-control"), "no-store");
  EXPECT_TRUE(before.body.empty());
  slot.store({1, 2, 3});
  slot.store({4, 5});
  auto after = preview_image_response(slot);
  EXPECT_EQ(after.body, (JpegBytes{4, 5}));
  EXPECT_EQ(after.content_type, "image/jpeg");
}

TEST(PreviewForwarder, StoresEachPictureCallsTheHookAndLogsFirstAndLast) {
  Logs logs;
  auto slot = std::make_shared<PreviewSlot>();
  auto page = std::make_shared<CountingPage>();
  // The channel holds one picture, so a second send may have to wait until the forwarder has taken
  // the first; hence the sends with a time limit.
  auto [tx, rx] = make_channel<JpegBytes>(1);
  std::thread forwarder(
      [rx = std::move(rx), slot, page]() mutable { forward_preview_frames(std::move(rx), slot, page); });
  ASSERT_EQ(tx.send_timeout(JpegBytes(7, 1), std::chrono::seconds(5)), OfferResult::accepted);
  ASSERT_EQ(tx.send_timeout(JpegBytes(3, 2), std::chrono::seconds(5)), OfferResult::accepted);
  { auto gone = std::move(tx); }
  // The sender was moved into a block and destroyed there, which closes the channel. Without that,
  // the forwarder would go on waiting for pictures and this join would never return.
  forwarder.join();
  EXPECT_EQ(slot->copy(), JpegBytes(3, 2));
  EXPECT_EQ(page->scripts, (std::vector<std::string>{kPreviewFrameHook, kPreviewFrameHook}));
  EXPECT_EQ(std::string(kPreviewFrameHook), "window.__orvexFrame&&window.__orvexFrame()");
  // JpegBytes(7, 1) is seven bytes of value 1, which gives the "7 bytes" of the first line; the
  // second picture adds no line of its own, only to the count at the end.
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{
                            " INFO orvex: start_preview forwarder: first JPEG frame (7 bytes)",
                            " INFO orvex: start_preview forwarder: channel closed after 2 frames"}));
}

TEST(PreviewForwarder, AWindowThatDrawsThePicturesGetsEachAndThePageHearsOnlyOfTheFirst) {
  auto slot = std::make_shared<PreviewSlot>();
  auto page = std::make_shared<DrawingPage>();
  auto [tx, rx] = make_channel<JpegBytes>(1);
  std::thread forwarder(
      [rx = std::move(rx), slot, page]() mutable { forward_preview_frames(std::move(rx), slot, page); });
  for (unsigned char i = 1; i <= 3; ++i) ASSERT_EQ(tx.send_timeout(JpegBytes(2, i), std::chrono::seconds(5)), OfferResult::accepted);
  { auto gone = std::move(tx); }
  forwarder.join();
  EXPECT_EQ(page->drawn, (std::vector<JpegBytes>{JpegBytes(2, 1), JpegBytes(2, 2), JpegBytes(2, 3)}));
  // Three pictures were drawn but one script ran, whereas the page that does not draw got a script
  // for each picture.
  EXPECT_EQ(page->scripts, (std::vector<std::string>{kPreviewFrameHook}));
  EXPECT_EQ(slot->copy(), JpegBytes(2, 3));
  // Through the relay: only while a window that draws is attached.
  MainPageRelay relay;
  EXPECT_FALSE(relay.draw_picture(JpegBytes(1, 1)));
  relay.attach(page);
  EXPECT_TRUE(relay.draw_picture(JpegBytes(1, 1)));
  // Attaching replaces the earlier page, and this one does not draw, so the relay answers false
  // again.
  relay.attach(std::make_shared<CountingPage>());
  EXPECT_FALSE(relay.draw_picture(JpegBytes(1, 1)));
}

TEST(PreviewForwarder, KeepsStoringWhenTheHookCannotRun) {
  Logs logs;
  auto slot = std::make_shared<PreviewSlot>();
  auto page = std::make_shared<CountingPage>();
  page->outcome = MainPageScripts::Outcome::failed;
  auto [tx, rx] = make_channel<JpegBytes>(1);
  std::thread forwarder(
      [rx = std::move(rx), slot, page]() mutable { forward_preview_frames(std::move(rx), slot, page); });
  ASSERT_EQ(tx.send_timeout(JpegBytes(2, 9), std::chrono::seconds(5)), OfferResult::accepted);
  { auto gone = std::move(tx); }
  forwarder.join();
  EXPECT_EQ(slot->copy(), JpegBytes(2, 9));
  // The warning stands between the line for the first picture and the one for the closed channel.
  // A failed script costs neither the stored picture nor the rest of the run.
  ASSERT_EQ(logs.messages().size(), 3u);
  EXPECT_EQ(logs.messages()[1], " WARN orvex: start_preview forwarder: eval failed after 1 frames");
}

// A forwarder whose preview stopped is joined at the next start; one whose
// preview still runs is stopped and joined when its holder ends.
TEST(PreviewForwarders, JoinEndedForwardersAndStopTheRestAtTheEnd) {
  auto slot = std::make_shared<PreviewSlot>();
  auto page = std::make_shared<CountingPage>();
  auto [first_tx, first_rx] = make_channel<JpegBytes>(1);
  auto [second_tx, second_rx] = make_channel<JpegBytes>(1);
  {
    PreviewForwarders forwarders;
    ASSERT_TRUE(forwarders.start(std::move(first_rx), slot, page));
    ASSERT_TRUE(forwarders.start(std::move(second_rx), slot, page));
    ASSERT_EQ(second_tx.send_timeout(JpegBytes(4, 4), std::chrono::seconds(5)), OfferResult::accepted);
    { auto gone = std::move(first_tx); }
    // The forwarder notices the closed channel on its own thread, at no fixed moment, so the count
    // is polled for up to five seconds. It drops to 1 without another start.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (forwarders.running() != 1 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(forwarders.running(), 1u);
  }  // the second preview's sender is still alive here
  EXPECT_EQ(slot->copy(), JpegBytes(4, 4));
  // The answer is closed, not a timeout: the receiving end went away with the forwarder, although
  // this sender was never dropped.
  EXPECT_EQ(second_tx.send_timeout(JpegBytes(1, 1), std::chrono::milliseconds(10)), OfferResult::closed);
}

TEST(MainPageRelay, AnswersNoWindowUntilOneIsAttached) {
  MainPageRelay relay;
  EXPECT_EQ(relay.evaluate_in_main(kPreviewFrameHook), MainPageScripts::Outcome::no_window);
  auto page = std::make_shared<CountingPage>();
  relay.attach(page);
  EXPECT_EQ(relay.evaluate_in_main(kPreviewFrameHook), MainPageScripts::Outcome::requested);
  relay.attach(nullptr);
  EXPECT_EQ(relay.evaluate_in_main(kPreviewFrameHook), MainPageScripts::Outcome::no_window);
  // Of the three calls only the one made while the page was attached reached it.
  EXPECT_EQ(page->scripts.size(), 1u);
}

}  // namespace
}  // namespace orvex::app
