// Polls a condition until it holds or a generous limit runs out, so tests
// wait on what they observe rather than on a fixed sleep.
#pragma once

#include <chrono>
#include <thread>

namespace orvex::test {

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

}  // namespace orvex::test
