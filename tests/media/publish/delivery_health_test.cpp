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

// A rate that swings from one second to the next: what counts is how much of
// the time it falls short, not whether one look finds it at the rate.
TEST(DeliveryHealth, JudgesAnUnevenRateByItsShortfall) {
  using H = StreamHealth;
  auto swinging = [](std::vector<Phase> pattern, int times) {
    std::vector<Phase> phases = {{3s, 30}};
    for (int i = 0; i < times; ++i) phases.insert(phases.end(), pattern.begin(), pattern.end());
    return phases;
  };
  struct Case {
    std::string name;
    std::vector<Phase> phases;
    H last;
  };
  const std::vector<Case> cases = {
      {"86% in uneven seconds is degraded", swinging({{1s, 36}, {1s, 15.6}}, 6), H::degraded},
      {"86% in uneven stretches is degraded", swinging({{2s, 30}, {2s, 21.6}}, 4), H::degraded},
      {"86% with a short slump every 3 s is degraded", swinging({{2500ms, 30}, {500ms, 4.8}}, 5), H::degraded},
      {"bursts of a busy machine that keep the rate stay healthy", swinging({{750ms, 10}, {250ms, 90}}, 10),
       H::healthy},
      {"a held second made up at once stays healthy", swinging({{1s, 0}, {1s, 60}, {3s, 30}}, 3), H::healthy},
      {"two rebuild gaps 10 s apart are borne", swinging({{1500ms, 0}, {8500ms, 30}}, 2), H::healthy},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.phases).back(), c.last) << c.name;
}

}  // namespace
}  // namespace orvex
