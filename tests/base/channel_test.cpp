/*
 * Exercises a bounded channel from both ends: sends until it is full, receives in order, and drops
 * one end to see what the other is told. Threads are used where one end has to wait for the other.
 */
#include "base/channel.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace orvex;
using namespace std::chrono_literals;

TEST(Channel, FullChannelRefusesWithoutWaitingAndKeepsTheWaitingItems) {
  auto [tx, rx] = make_channel<int>(2);
  EXPECT_EQ(tx.try_send(1), OfferResult::accepted);
  EXPECT_EQ(tx.try_send(2), OfferResult::accepted);
  EXPECT_EQ(tx.try_send(3), OfferResult::full);
  EXPECT_EQ(rx.recv_timeout(0ms).value, 1);
  EXPECT_EQ(rx.recv_timeout(0ms).value, 2);
  // The sender is still alive, so an empty channel gives a timeout and not closed.
  EXPECT_EQ(rx.recv_timeout(10ms).status, RecvStatus::timeout);
}

TEST(Channel, ClosesForTheReceiverWhenTheLastSenderIsGone) {
  auto [tx, rx] = make_channel<int>(2);
  auto tx2 = tx;
  tx.try_send(7);
  tx.reset();
  EXPECT_EQ(rx.recv_timeout(0ms).status, RecvStatus::value);
  EXPECT_EQ(rx.recv_timeout(10ms).status, RecvStatus::timeout);  // tx2 still open
  std::thread t([s = std::move(tx2)]() mutable {
    std::this_thread::sleep_for(20ms);
    s.reset();
  });
  // Five seconds is just an upper bound; the reset after about 20 ms must end this wait.
  EXPECT_EQ(rx.recv_timeout(5s).status, RecvStatus::closed);
  t.join();
}

TEST(Channel, ClosesForSendersWhenTheReceiverIsGone) {
  auto [tx, rx] = make_channel<int>(1);
  rx.close();
  EXPECT_EQ(tx.try_send(1), OfferResult::closed);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.send_timeout(1, 10ms), OfferResult::closed);
}

TEST(Channel, SendWithTimeoutWaitsForRoom) {
  auto [tx, rx] = make_channel<int>(1);
  tx.try_send(1);
  EXPECT_EQ(tx.send_timeout(2, 5ms), OfferResult::full);
  std::thread t([&rx] {
    std::this_thread::sleep_for(20ms);
    (void)rx.recv_timeout(0ms);
  });
  // Item 1 fills the single slot until the thread receives it, which lets this send through.
  EXPECT_EQ(tx.send_timeout(2, 5s), OfferResult::accepted);
  t.join();
}
