#include "media/capture/capture_handle.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/eventually.hpp"

using namespace orvex;
using namespace std::chrono_literals;

namespace {
// A worker that offers a frame every millisecond until stopped or closed;
// `closed` is set when it leaves because the channel was closed.
CaptureHandle start_worker(std::atomic<int>* sent, std::atomic<bool>* closed = nullptr) {
  auto [tx, rx] = make_frame_channel();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto task = std::async(std::launch::async, [tx = std::move(tx), stop, sent, closed]() {
    while (!stop->load()) {
      CaptureFrame f{std::chrono::steady_clock::now(), std::make_shared<std::vector<std::uint8_t>>(4, 0), 1, 1, false};
      if (tx.try_send(std::move(f)) == OfferResult::closed) {
        if (closed) *closed = true;
        return;
      }
      if (sent) ++*sent;
      std::this_thread::sleep_for(1ms);
    }
  });
  return CaptureHandle(std::move(rx), stop, std::move(task));
}
}  // namespace

TEST(CaptureHandle, ReceiverCanBeTakenOnlyOnce) {
  auto h = start_worker(nullptr);
  EXPECT_TRUE(h.take_frame_receiver().ok());
  auto again = h.take_frame_receiver();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.message(), "frame receiver already taken for this capture handle");
  h.stop();
}

TEST(CaptureHandle, StopWaitsForTheWorkerAndASecondStopReturnsAtOnce) {
  auto h = start_worker(nullptr);
  auto rx = h.take_frame_receiver();
  h.stop();
  EXPECT_TRUE(h.stop_flag()->load());
  h.stop();
}

TEST(CaptureHandle, AnUnreadChannelHoldsTwoFramesAndTheWorkerKeepsRunning) {
  std::atomic<int> sent{0};
  auto h = start_worker(&sent);
  // Offered more than it can hold, however slowly the worker got its turns.
  ASSERT_TRUE(test::eventually([&] { return sent.load() >= 3; }));
  auto rx = h.take_frame_receiver();
  ASSERT_TRUE(rx.ok());
  EXPECT_EQ(rx->size(), 2u);
  h.stop();
}

TEST(CaptureHandle, WorkerEndsWhenTheReceiverIsDropped) {
  std::atomic<bool> closed{false};
  auto h = start_worker(nullptr, &closed);
  { auto rx = h.take_frame_receiver(); }
  // The worker leaves by itself, before anyone raises the stop flag.
  ASSERT_TRUE(test::eventually([&] { return closed.load(); }));
  EXPECT_FALSE(h.stop_flag()->load());
  h.stop();
}
