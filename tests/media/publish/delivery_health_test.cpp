// The health rule on a made-up clock: what counts as at the rate, how long a
// shortfall is borne, and the way back through recovering.
#include "media/publish/delivery_health.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvex {
namespace {

using namespace std::chrono_literals;
using Clock = DeliveryHealth::Clock;

struct Phase {
  std::chrono::milliseconds length;
  double fps;  // frames delivered per second during the phase
};

// Runs the phases at 30 fps output in 250 ms looks; the state at each phase end.
std::vector<StreamHealth> run(const std::vector<Phase>& phases) {
  const Clock::time_point start{};
  DeliveryHealth health(30, start);
  Clock::time_point now = start;
  double frames = 0;
  std::vector<StreamHealth> out;
  for (const Phase& phase : phases) {
    for (auto t = 250ms; t <= phase.length; t += 250ms) {
      now += 250ms;
      frames += phase.fps / 4;
      health.observe(now, static_cast<std::uint64_t>(frames));
    }
    out.push_back(health.state());
  }
  return out;
}

TEST(DeliveryHealth, FollowsWhatTheIngestTakes) {
  using H = StreamHealth;
  struct Case {
    std::string name;
    std::vector<Phase> phases;
    std::vector<H> states;
  };
  const std::vector<Case> cases = {
      {"steady", {{10s, 30}}, {H::healthy}},
      {"at 90% is enough", {{10s, 27.5}}, {H::healthy}},
      {"a rebuild's gap of 1.5 s is borne", {{5s, 30}, {1500ms, 0}, {5s, 30}}, {H::healthy, H::healthy, H::healthy}},
      {"a stall is borne 5 s, then degraded", {{5s, 30}, {4500ms, 0}, {1500ms, 0}}, {H::healthy, H::healthy, H::degraded}},
      {"recovering, then healthy after 5 s at the rate",
       {{5s, 30}, {7s, 0}, {2s, 30}, {5s, 30}},
       {H::healthy, H::degraded, H::recovering, H::healthy}},
      {"4 frames a second is degraded", {{3s, 30}, {7s, 4}}, {H::healthy, H::degraded}},
      {"60% is degraded", {{3s, 30}, {7s, 18}}, {H::healthy, H::degraded}},
      {"nothing from the start is degraded after 5 s", {{4500ms, 0}, {1s, 0}}, {H::healthy, H::degraded}},
      {"a new shortfall while recovering is degraded at once", {{2s, 30}, {7s, 0}, {2s, 30}, {1s, 0}},
       {H::healthy, H::degraded, H::recovering, H::degraded}},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.phases), c.states) << c.name;
}

}  // namespace
}  // namespace orvex
