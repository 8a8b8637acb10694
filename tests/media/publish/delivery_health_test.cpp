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

// The ingest's window on a made-up clock, 250 ms looks, 16 kB and one frame
// sent each: a reading ingest makes room as fast as it is sent to; a stopped
// one's kernel acknowledges into a buffer that does not drain, then closes.
TEST(IngestIntake, CountsOnlyWhatTheIngestsProgramTakes) {
  enum class Peer { reads, stopped, full, gone_idle };
  struct Step {
    Peer peer;
    int looks;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    bool stalled;
    std::uint64_t taken;  // of the frames acknowledged after the last look
  };
  const std::vector<Case> cases = {
      {"a reading ingest takes every frame", {{Peer::reads, 40}}, false, 40},
      {"a stopped ingest's buffered frames are borne a second", {{Peer::reads, 8}, {Peer::stopped, 4}}, false, 12},
      {"then they are not taken", {{Peer::reads, 8}, {Peer::stopped, 20}}, true, 13},
      {"nor once its buffer is full", {{Peer::reads, 8}, {Peer::stopped, 10}, {Peer::full, 10}}, true, 13},
      {"it takes them all when it reads again", {{Peer::reads, 8}, {Peer::stopped, 20}, {Peer::reads, 1}}, false, 29},
      {"a connection with nothing to send is not stalled", {{Peer::reads, 8}, {Peer::gone_idle, 20}}, false, 8},
  };
  for (const Case& c : cases) {
    IngestIntake intake;
    Clock::time_point now{};
    std::uint64_t acked = 0, written = 0, frames = 0, taken = 0;
    std::uint32_t window = 1 << 20;
    for (const Step& step : c.steps) {
      for (int i = 0; i < step.looks; ++i) {
        now += 250ms;
        switch (step.peer) {
          case Peer::reads:  // its program takes the backlog: the window opens again
            written += 16'000;
            acked = written;
            window = 1 << 20;
            frames = written / 16'000;
            break;
          case Peer::stopped:  // acknowledged into its buffer: the window shrinks by as much
            written += 16'000;
            acked = written;
            window -= 16'000;
            frames = written / 16'000;
            break;
          case Peer::full:  // nothing more acknowledged
            written += 16'000;
            window = 0;
            break;
          case Peer::gone_idle:
            break;
        }
        taken = intake.look(now, frames, acked, written, window, 0);
      }
    }
    EXPECT_EQ(intake.stalled(), c.stalled) << c.name;
    EXPECT_EQ(taken, c.taken) << c.name;
  }
  // A new connection (its count starts again) and a kernel that gives no window are not stalled.
  IngestIntake intake;
  Clock::time_point now{};
  for (int i = 1; i <= 20; ++i)
    intake.look(now += 250ms, 100, 1'000'000 + 16'000u * i, 1'000'000 + 16'000u * i, 400'000 - 16'000u * i, 0);
  EXPECT_TRUE(intake.stalled());
  EXPECT_EQ(intake.look(now += 250ms, 101, 4'000, 4'000, 1000, 0), 101u);
  EXPECT_FALSE(intake.stalled());
  for (int i = 1; i <= 20; ++i)
    intake.look(now += 250ms, 101, 4'000u + 16'000u * i, 4'000u + 16'000u * i, std::nullopt, 0);
  EXPECT_FALSE(intake.stalled());
}

// A wide buffer keeps the window open and its edge moving with what is sent,
// whether the ingest's program reads or not (as measured on a stopped
// nginx after a burst had grown its buffer to megabytes); the program's
// answers, one for each window it reads, tell the two apart. On a made-up
// clock, 250 ms looks, 8 kB and one frame sent each.
TEST(IngestIntake, HearsWhenTheIngestsProgramStopsAnswering) {
  enum class Peer { reads, stopped, answers_once };
  struct Case {
    std::string name;
    std::vector<std::pair<Peer, int>> steps;  // the peer, for so many looks
    bool answers;                              // it answers as asked
    bool stalled;
    std::uint64_t taken;
  };
  const std::vector<Case> cases = {
      {"a reading ingest that answers", {{Peer::reads, 40}}, true, false, 40},
      {"silent a second", {{Peer::reads, 8}, {Peer::stopped, 4}}, true, false, 12},
      {"silent past two windows and the pause", {{Peer::reads, 8}, {Peer::stopped, 12}}, true, true, 16},
      {"answering again", {{Peer::reads, 8}, {Peer::stopped, 12}, {Peer::reads, 1}}, true, false, 21},
      {"an ingest that never answers is judged by its window alone", {{Peer::reads, 8}, {Peer::stopped, 20}}, false,
       false, 28},
      {"one answer is no pace", {{Peer::answers_once, 1}, {Peer::stopped, 20}}, true, false, 21},
  };
  for (const Case& c : cases) {
    IngestIntake intake;
    Clock::time_point now{};
    std::uint64_t sent = 3'500, read = 3'500, received = 4'000, frames = 0, taken = 0;
    const std::uint64_t window = 9'000'000;
    intake.look(now, 0, sent, sent, window, received);
    for (const auto& [peer, looks] : c.steps) {
      for (int i = 0; i < looks; ++i) {
        now += 250ms;
        sent += 8'000;
        ++frames;
        const std::uint64_t answered_before = read / IngestIntake::kAnswerWindow;
        if (peer == Peer::reads) read = sent;
        if (peer == Peer::answers_once) read += IngestIntake::kAnswerWindow;
        if (c.answers) received += 16 * (read / IngestIntake::kAnswerWindow - answered_before);
        taken = intake.look(now, frames, sent, sent, window, received);
      }
    }
    EXPECT_EQ(intake.stalled(), c.stalled) << c.name;
    EXPECT_EQ(taken, c.taken) << c.name;
  }
}

// The reach of the ingest's program, as the monitor takes it (the intake
// telling whether it answers, the reach how far its answers go), against
// what a made-up program really read: 40 kB (or as a case says) acknowledged
// by its kernel each 250 ms look, one 16-byte answer for each window it reads.
TEST(IngestReach, FollowsWhatTheProgramReadNotWhatItsKernelTook) {
  enum class Peer { reads, stopped, ignores_the_window_size };
  struct Case {
    std::string name;
    std::vector<std::pair<Peer, int>> steps;  // the peer, for so many looks
    // At the end, the reach is within [read - behind, read]; over the last
    // `still` looks it did not move. With `keeps_up`, it has what was read
    // at every look.
    std::uint64_t behind;
    int still;
    std::uint64_t sent_a_look = 40'000;  // kSent
    bool keeps_up = false;
  };
  constexpr std::uint64_t kSent = 40'000;
  constexpr std::uint64_t kWindow = IngestIntake::kAnswerWindow;
  const std::vector<Case> cases = {
      {"a program that reads as it gets", {{Peer::reads, 20}}, 0, 0, kSent, true},
      {"answers a second late are borne", {{Peer::reads, 8}, {Peer::stopped, 4}, {Peer::reads, 1}}, 0, 0},
      {"a stopped program has read nothing more", {{Peer::reads, 8}, {Peer::stopped, 20}}, kSent, 13},
      {"going on, it reads its backlog", {{Peer::reads, 8}, {Peer::stopped, 20}, {Peer::reads, 2}}, 0, 0},
      {"an ingest that does not answer has read what its kernel took", {{Peer::ignores_the_window_size, 20}}, 0, 0},
      // 4 kB a second (a still picture): an answer every two seconds.
      {"a program that reads a slow stream as it gets", {{Peer::reads, 41}}, 0, 0, 1'000, true},
      {"a stopped program of a slow stream has read nothing more", {{Peer::reads, 40}, {Peer::stopped, 40}},
       kWindow, 10, 1'000},
  };
  for (const Case& c : cases) {
    IngestIntake intake;
    IngestReach reach;
    Clock::time_point now{};
    std::uint64_t sent = 3'500, read = 3'500, received = 4'000;
    std::vector<std::uint64_t> got;
    for (const auto& [peer, looks] : c.steps) {
      for (int i = 0; i < looks; ++i) {
        now += 250ms;
        sent += c.sent_a_look;
        const std::uint64_t answered_before = read / kWindow;
        if (peer != Peer::stopped) read = sent;
        if (peer != Peer::ignores_the_window_size) received += 16 * (read / kWindow - answered_before);
        got.push_back(reach.look(now, sent, received, intake.answers()));
        intake.look(now, 0, sent, sent, 9'000'000, received);
        EXPECT_LE(got.back(), sent) << c.name;
        if (c.keeps_up) {
          EXPECT_GE(got.back(), read) << c.name << ", look " << got.size();
        }
      }
    }
    EXPECT_LE(got.back(), read) << c.name;
    EXPECT_GE(got.back() + c.behind, read) << c.name;
    for (int k = 1; k <= c.still; ++k) EXPECT_EQ(got[got.size() - 1 - k], got.back()) << c.name << ", look " << k;
  }
  // A new connection starts from its own count.
  IngestIntake intake;
  IngestReach reach;
  Clock::time_point now{};
  std::uint64_t sent = 0, received = 0;
  for (int i = 0; i < 8; ++i) {
    sent += kSent;
    received += 16 * (kSent / kWindow);
    reach.look(now += 250ms, sent, received, intake.answers());
    intake.look(now, 0, sent, sent, 9'000'000, received);
  }
  EXPECT_EQ(reach.look(now += 250ms, 4'000, 100, intake.answers()), 4'000u);
}

}  // namespace
}  // namespace orvex

