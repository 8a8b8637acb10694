// The stream's health as the ingest sees it, from the frames it has taken:
// healthy while they arrive at no less than 90% of the output rate; degraded
// once they have been below that (or stopped) for 5 s of the last 10 s, so
// that an uneven rate that keeps falling short is caught as surely as a
// stall, while one gap (a rebuild's held picture) is borne; recovering from
// the moment they are back at the rate until they have kept it for 5 s.
//
// The kernel of an ingest whose program has stopped reading goes on
// acknowledging into its receive buffer (up to megabytes, many seconds of a
// stream): IngestIntake tells those frames apart, from the window the ingest
// advertises. Its right edge (acknowledged bytes plus window) moves on by
// what the ingest's program takes; while the bytes acknowledged run ahead of
// the edge (the window shrinking as the buffer fills) or the window stays
// closed, the frames acknowledged are not taken.
//
// A wide buffer hides a stopped program from the window for a long time
// (minutes, at a low rate into megabytes): the window stays as wide as before
// and its edge moves on with what is sent. So the ingest is also asked, in
// its own protocol, to answer each time its program has read kAnswerWindow
// bytes; an ingest seen to answer at that pace and silent while the kernel
// took more than two such windows and kSilence went by has stopped reading.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "media/publish/stream_status.hpp"

namespace orvex {

class DeliveryHealth {
 public:
  using Clock = std::chrono::steady_clock;
  // The span each look judges the rate over.
  static constexpr std::chrono::seconds kWindow{2};
  // How much time below the rate is borne, and how long the rate must be
  // kept again to be healthy.
  static constexpr std::chrono::seconds kPatience{5};
  // The span over which the time below the rate is added up.
  static constexpr std::chrono::seconds kHorizon{2 * kPatience};

  DeliveryHealth(std::uint32_t fps, Clock::time_point start);

  // One look at the count of frames the ingest has taken so far: healthy,
  // recovering or degraded.
  StreamHealth observe(Clock::time_point now, std::uint64_t frames_delivered);
  StreamHealth state() const { return state_; }

 private:
  bool at_rate(Clock::time_point now) const;
  // The time below the rate within the horizon before `now`.
  Clock::duration time_below(Clock::time_point now) const;

  double fps_;
  std::optional<Clock::time_point> first_frame_at_;
  std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;
  // Spans judged below the rate since the last degraded state: [from, to).
  std::deque<std::pair<Clock::time_point, Clock::time_point>> below_;
  Clock::time_point last_look_;
  std::optional<Clock::time_point> at_rate_since_;
  StreamHealth state_ = StreamHealth::healthy;
};

class IngestIntake {
 public:
  using Clock = std::chrono::steady_clock;
  // The span judged: the edge must have moved on by at least half of what was
  // acknowledged within it (well over the unevenness of a busy machine's
  // acknowledgements; a stopped ingest's edge creeps by a fraction of it).
  static constexpr std::chrono::milliseconds kSpan{2000};
  // What the ingest's program is asked to answer after: some tens of small
  // answers a second at the usual rates, one a second or so for a still
  // picture (a few kB a second).
  static constexpr std::uint32_t kAnswerWindow = 8 * 1024;
  // How long an answering ingest may be silent before it is judged stopped:
  // time for a busy machine's ingest to be given its turn.
  static constexpr std::chrono::milliseconds kSilence{2000};

  // One look at the connection's counters (bytes acknowledged, bytes written,
  // the window the ingest advertises, when known, and the bytes it sent) and
  // the frames it has acknowledged: answers the frames taken, that is
  // `delivered`, or while the ingest does not take data, the count from when
  // that was found. A count of acknowledged bytes that goes back is a new
  // connection.
  std::uint64_t look(Clock::time_point now, std::uint64_t delivered, std::uint64_t acked, std::uint64_t written,
                     std::optional<std::uint32_t> window, std::uint64_t received);
  // The ingest has stopped taking data (as of the last look).
  bool stalled() const { return stalled_; }
  // The ingest is seen to answer as it was asked (as of the last look).
  bool answers() const { return paced_answers_ >= 2; }

 private:
  struct Sample {
    Clock::time_point at;
    std::uint64_t acked, edge;
    bool waiting;  // bytes written and not acknowledged
  };
  // The ingest's last answer (bytes from it), and how many in a row came
  // within a few windows of the one before: two show that it answers as asked.
  struct Answer {
    Clock::time_point at;
    std::uint64_t acked, received;
  };
  bool silent(Clock::time_point now, std::uint64_t acked, std::uint64_t received);

  std::deque<Sample> samples_;
  std::optional<Answer> answer_;
  int paced_answers_ = 0;
  std::uint64_t taken_at_stall_ = 0;
  bool stalled_ = false;
};

// How far the ingest's program has read the connection, by its answers: a
// picture counts as taken once its last byte is within that reach, not
// once the ingest's kernel acknowledged it. The answers are not read here
// (the library reads them), only heard to come. While an ingest that
// answers as asked is heard within kHeard, or owes no answer yet (its
// kernel has acknowledged less than two windows since it was last heard: a
// slow stream's answers come seconds apart), its program reads: it has what
// its kernel acknowledged (it answers after each kAnswerWindow bytes it
// reads). Once it has been silent longer, and owes one, it has read no more
// than its answers showed: what its kernel had
// acknowledged by the look before the last answer, and no more than one
// answer window for each answer that the bytes heard can hold (the smallest
// answer is kSmallestAnswer bytes). So nothing more counts while it is
// stopped, and when it goes on its backlog counts as it reads it; one whose
// answers come late has read late. An ingest not seen to answer as asked
// (one that ignores the window size, or a connection over TLS, which the
// carrier does not write to) has read what its kernel acknowledged.
class IngestReach {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kHeard{1500};
  // The fewest bytes an answer takes on the connection: a one-byte chunk
  // header (as the last one on its chunk stream) and its four-byte count.
  static constexpr std::uint64_t kSmallestAnswer = 5;

  // One look at the bytes acknowledged and the bytes the ingest sent, and
  // whether it answers as asked: answers the reach (never past `acked`). A
  // count of acknowledged bytes that goes back is a new connection.
  std::uint64_t look(Clock::time_point now, std::uint64_t acked, std::uint64_t received, bool answers);

 private:
  std::optional<std::uint64_t> reach_;  // while the ingest answers
  Clock::time_point heard_at_;
  std::uint64_t acked_when_heard_ = 0;  // what its kernel had acknowledged by then
  std::uint64_t last_acked_ = 0, last_received_ = 0;
};

}  // namespace orvex
