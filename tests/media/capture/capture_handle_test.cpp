#include "media/capture/capture_handle.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/eventually.hpp"

using namespace orvex;
using namespace std::chrono_literals;

namespace {

// What a worker did, read after its handle let it go.
struct Seen {
  std::atomic<int> sent{0};
  std::atomic<bool> closed{false};    // left because the channel was closed
  std::atomic<bool> stopped{false};   // left because the stop flag was raised
  std::atomic<bool> finished{false};  // set last, a moment after it decided to leave
};

// A worker that offers a frame every millisecond until stopped or closed. It
// takes its time to finish, so that a handle which did not wait for it would
// be seen returning before `finished`.
CaptureHandle start_worker(const std::shared_ptr<Seen>& seen) {
  auto [tx, rx] = make_frame_channel();
  CaptureFlags flags{std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false)};
  auto handle = CaptureHandle::start(std::move(rx), flags, "test-capture", 0, [tx = std::move(tx), flags, seen] {
    while (true) {
      if (flags.stopped()) {
        seen->stopped = true;
        break;
      }
      CaptureFrame f{std::chrono::steady_clock::now(), std::make_shared<std::vector<std::uint8_t>>(4, 0), 1, 1, false};
      if (tx.try_send(std::move(f)) == OfferResult::closed) {
        seen->closed = true;
        break;
      }
      ++seen->sent;
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(50ms);
    seen->finished = true;
  });
  EXPECT_TRUE(handle) << handle.message();
  return std::move(*handle);
}

}  // namespace

TEST(CaptureHandle, ReceiverCanBeTakenOnlyOnce) {
  auto h = start_worker(std::make_shared<Seen>());
  EXPECT_TRUE(h.take_frame_receiver().ok());
  auto again = h.take_frame_receiver();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.message(), "frame receiver already taken for this capture handle");
}

TEST(CaptureHandle, StopJoinsTheWorkerAndASecondStopReturnsAtOnce) {
  auto seen = std::make_shared<Seen>();
  auto h = start_worker(seen);
  auto rx = h.take_frame_receiver();
  EXPECT_FALSE(h.ended());
  h.stop();
  EXPECT_TRUE(seen->stopped);
  EXPECT_TRUE(seen->finished);
  EXPECT_TRUE(h.ended());
  h.stop();
  EXPECT_TRUE(h.ended());
}

TEST(CaptureHandle, DroppingOrAssigningOverAHandleStopsAndJoinsItsWorker) {
  auto dropped = std::make_shared<Seen>();
  {
    auto h = start_worker(dropped);
    auto rx = h.take_frame_receiver();  // outlives the handle: the channel stays open
    ASSERT_TRUE(test::eventually([&] { return dropped->sent.load() > 0; }));
    // The handle goes first, the receiver after it.
    [[maybe_unused]] auto gone = std::move(h);
  }
  EXPECT_TRUE(dropped->stopped);
  EXPECT_FALSE(dropped->closed);
  EXPECT_TRUE(dropped->finished);

  auto first = std::make_shared<Seen>();
  auto second = std::make_shared<Seen>();
  auto h = start_worker(first);
  auto rx = h.take_frame_receiver();
  h = start_worker(second);
  EXPECT_TRUE(first->stopped);
  EXPECT_TRUE(first->finished);
  EXPECT_FALSE(second->stopped);
  EXPECT_FALSE(h.ended());
}

TEST(CaptureHandle, AnUnreadChannelHoldsTwoFramesAndTheWorkerKeepsRunning) {
  auto seen = std::make_shared<Seen>();
  auto h = start_worker(seen);
  // Offered more than it can hold, however slowly the worker got its turns.
  ASSERT_TRUE(test::eventually([&] { return seen->sent.load() >= 3; }));
  auto rx = h.take_frame_receiver();
  ASSERT_TRUE(rx.ok());
  EXPECT_EQ(rx->size(), 2u);
  EXPECT_FALSE(h.ended());
}

TEST(CaptureHandle, WorkerEndsWhenTheReceiverIsDropped) {
  auto seen = std::make_shared<Seen>();
  auto h = start_worker(seen);
  { auto rx = h.take_frame_receiver(); }
  // The worker leaves by itself, before anyone raises the stop flag.
  ASSERT_TRUE(test::eventually([&] { return h.ended(); }));
  EXPECT_TRUE(seen->closed);
  EXPECT_TRUE(seen->finished);
  EXPECT_FALSE(h.stop_flag()->load());
}

TEST(CaptureHandle, AHandleWithoutAWorkerHasEndedAndHandsOutItsReceiver) {
  auto [tx, rx] = make_frame_channel();
  auto h = CaptureHandle::without_worker(std::move(rx));
  EXPECT_TRUE(h.ended());
  auto taken = h.take_frame_receiver();
  ASSERT_TRUE(taken);
  CaptureFrame f{std::chrono::steady_clock::now(), std::make_shared<std::vector<std::uint8_t>>(4, 0), 1, 1, false};
  EXPECT_NE(tx.try_send(std::move(f)), OfferResult::closed);
  EXPECT_EQ(taken->size(), 1u);
}
