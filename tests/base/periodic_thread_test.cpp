// A periodic thread is its owner's: dropping it stops it, waits for a step in
// progress and leaves no thread behind.
#include "base/periodic_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "support/eventually.hpp"
#include "support/support.hpp"

namespace orvex {
namespace {

using namespace std::chrono_literals;

TEST(PeriodicThread, DroppingItWaitsForTheStepInProgressAndEndsItsThread) {
  std::atomic<int> begun{0};
  std::atomic<int> ended{0};
  {
    PeriodicThread ticks("orvex-test-tick", 5ms, [&] {
      ++begun;
      std::this_thread::sleep_for(30ms);
      ++ended;
    });
    ASSERT_TRUE(ticks.running());
    EXPECT_EQ(test::threads_named("orvex-test-tick"), 1);
    ASSERT_TRUE(test::eventually([&] { return begun.load() >= 2; }));
  }
  // Joined: the step that was running has finished, and the thread is gone.
  EXPECT_EQ(begun.load(), ended.load());
  EXPECT_EQ(test::threads_named("orvex-test-tick"), 0);
  const int steps = begun.load();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(begun.load(), steps);
}

}  // namespace
}  // namespace orvex
