/*
 * Checks how a stored stream status becomes the status that is read out, and how that is written
 * as JSON. The read-out tests hand read_stream_status a stored status, an optional start moment,
 * an optional pointer to statistics and a scripted clock, then compare the returned fields.
 * Counters, reconnect age, ingest state and picture rates come from the statistics; without them
 * health follows the live flag. The last test fills a status by hand and checks its text alone, so
 * a failure there points at the writer and not at the read-out.
 */
#include "media/publish/stream_status.hpp"

#include <gtest/gtest.h>

namespace orvex {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

// Two clocks that can be moved separately: the stream's duration is measured on the steady one,
// the age of a reconnect in Unix seconds.
struct FakeClock {
  TimePoint mono{1000s};
  std::optional<std::int64_t> unix_secs = 1'700'000'000;
  // The callbacks hold this object's address, not a copy, so a later change to mono or unix_secs
  // shows at the next reading, and the FakeClock must outlive the StatusClock it hands out.
  StatusClock clock() {
    return StatusClock{[this] { return mono; }, [this] { return unix_secs; }};
  }
};

// Health and ingest stay at their defaults (offline and absent), so a healthy or connected result
// must have been worked out by the read-out and not copied.
StreamStatus live_stored() {
  StreamStatus s;
  s.live = true;
  s.bitrate_kbps = 6000;
  s.rtmp_url = "rtmp://127.0.0.1:1935/live";
  return s;
}

TEST(StreamStatusReadOut, WithoutStatisticsHealthFollowsLive) {
  FakeClock fc;
  auto idle = read_stream_status(StreamStatus{}, std::nullopt, nullptr, fc.clock());
  EXPECT_EQ(idle, StreamStatus{});
  // Comparing the whole text pins the key order, null for absent values and 0.0 for a zero rate.
  EXPECT_EQ(stream_status_json(idle),
            "{\"live\":false,\"health\":\"offline\",\"bitrate_kbps\":0,\"frames_sent\":0,\"dropped_frames\":0,"
            "\"reconnect_count\":0,\"last_reconnect_secs_ago\":null,\"degraded_silent_audio\":false,"
            "\"degraded_software_codec\":false,\"duration_secs\":0,\"rtmp_url\":null,\"ingest\":null,\"fps\":0.0,\"on_air_note\":null,"
            "\"dropped_since_reconnect\":0,\"composed_fps\":0.0}");

  auto started = fc.mono;
  auto fresh = read_stream_status(live_stored(), started, nullptr, fc.clock());
  EXPECT_TRUE(fresh.live);
  EXPECT_EQ(fresh.health, StreamHealth::healthy);
  EXPECT_EQ(fresh.bitrate_kbps, 6000u);
  EXPECT_EQ(fresh.duration_secs, 0u);
  EXPECT_EQ(fresh.rtmp_url, "rtmp://127.0.0.1:1935/live");
  EXPECT_EQ(fresh.ingest, IngestState::connected);

  // Seconds are cut, not rounded: 61.999 s after the start reads 61.
  fc.mono += 61'999ms;
  EXPECT_EQ(read_stream_status(live_stored(), started, nullptr, fc.clock()).duration_secs, 61u);
  EXPECT_EQ(read_stream_status(live_stored(), fc.mono + 5s, nullptr, fc.clock()).duration_secs, 0u);  // start "after" now
}

TEST(StreamStatusReadOut, HealthTableWithStatistics) {
  struct Case {
    const char* what;
    bool live;
    std::uint64_t reconnects;
    std::optional<std::int64_t> last_reconnect_ago;  // negative: in the future
    bool silent, software;
    StreamHealth health;
    std::optional<std::uint64_t> secs_ago;
  };
  // The rows show which rule wins: not live gives offline even with silent audio, degraded beats a
  // recent reconnect, and recovering needs a non-zero count with a known age of at most 45 s. The
  // count is tested after it is cut to 32 bits, so 2^32 reconnects 5 s ago still read healthy.
  const Case cases[] = {
      {"three reconnects, last 45 s ago", true, 3, 45, false, false, StreamHealth::recovering, 45},
      {"last reconnect 46 s ago", true, 3, 46, false, false, StreamHealth::healthy, 46},
      {"just reconnected", true, 1, 0, false, false, StreamHealth::recovering, 0},
      {"no reconnects, recent time", true, 0, 3, false, false, StreamHealth::healthy, 3},
      {"never reconnected", true, 0, std::nullopt, false, false, StreamHealth::healthy, std::nullopt},
      {"reconnects without a time", true, 2, std::nullopt, false, false, StreamHealth::healthy, std::nullopt},
      {"silent audio after a reconnect", true, 2, 1, true, false, StreamHealth::degraded, 1},
      {"software codec", true, 0, std::nullopt, false, true, StreamHealth::degraded, std::nullopt},
      {"not live still reports the reconnect", false, 2, 10, true, false, StreamHealth::offline, 10},
      {"reconnect in the future", true, 1, -30, false, false, StreamHealth::recovering, 0},
      {"2^32 reconnects read as 0", true, 4294967296ULL, 5, false, false, StreamHealth::healthy, 5},
  };
  for (const auto& c : cases) {
    FakeClock fc;
    StreamStats stats;
    stats.reconnect_count = c.reconnects;
    // The statistics carry a moment, not an age: 45 becomes 1'699'999'955, and -30 becomes
    // 1'700'000'030, ahead of the clock, which must read as age 0.
    if (c.last_reconnect_ago)
      stats.last_reconnect_unix_secs = static_cast<std::uint64_t>(*fc.unix_secs - *c.last_reconnect_ago);
    stats.degraded_silent_audio = c.silent;
    stats.degraded_software_codec = c.software;
    StreamStatus stored = c.live ? live_stored() : StreamStatus{};
    auto s = read_stream_status(stored, std::nullopt, &stats, fc.clock());
    EXPECT_EQ(s.health, c.health) << c.what;
    EXPECT_EQ(s.last_reconnect_secs_ago, c.secs_ago) << c.what;
    EXPECT_EQ(s.reconnect_count, static_cast<std::uint32_t>(c.reconnects)) << c.what;
    EXPECT_EQ(s.degraded_silent_audio, c.silent) << c.what;
  }
}

TEST(StreamStatusReadOut, CountersAreLow32BitsAndAClockBefore1970LeavesTheAgeAbsent) {
  FakeClock fc;
  fc.unix_secs.reset();
  StreamStats stats;
  // 2^32 + 7 keeps its low 32 bits, 7, while 2^32 - 1 below still fits and must come through
  // unchanged.
  stats.frames_sent = 4294967296ULL + 7;
  stats.dropped_frames = 4294967295ULL;
  stats.reconnect_count = 1;
  stats.last_reconnect_unix_secs = 5;
  auto s = read_stream_status(live_stored(), std::nullopt, &stats, fc.clock());
  EXPECT_EQ(s.frames_sent, 7u);
  EXPECT_EQ(s.dropped_frames, 4294967295u);
  EXPECT_EQ(s.last_reconnect_secs_ago, std::nullopt);
  // One reconnect is counted, but without an age it cannot be called recent, so health is not
  // recovering.
  EXPECT_EQ(s.health, StreamHealth::healthy);
}

// The ingest's state tells a lost connection apart from a stream that falls
// behind; the picture rates (sent and made) are the carrier's, to a tenth,
// and only while live.
TEST(StreamStatusReadOut, IngestStateAndPictureRates) {
  struct Case {
    const char* what;
    bool live, reconnecting;
    // Rates arrive in hundredths of a picture per second and are read out to a tenth: 2997 is
    // 29.97 and rounds to 30.0, 1234 gives 12.3.
    std::uint64_t rate_centi, composed_centi;
    std::optional<IngestState> ingest;
    float fps, composed_fps;
  };
  const Case cases[] = {
      {"connected at 30", true, false, 3000, 3000, IngestState::connected, 30.0f, 30.0f},
      {"29.97 reads 30", true, false, 2997, 2997, IngestState::connected, 30.0f, 30.0f},
      {"a slow composition", true, false, 1234, 1234, IngestState::connected, 12.3f, 12.3f},
      {"a stalled delivery", true, false, 400, 3000, IngestState::connected, 4.0f, 30.0f},
      {"reconnecting, nothing sent", true, true, 0, 2990, IngestState::reconnecting, 0.0f, 29.9f},
      {"not live", false, true, 3000, 3000, std::nullopt, 0.0f, 0.0f},
  };
  for (const auto& c : cases) {
    FakeClock fc;
    StreamStats stats;
    stats.ingest_reconnecting = c.reconnecting;
    stats.picture_rate_centi = c.rate_centi;
    stats.composed_rate_centi = c.composed_centi;
    auto s = read_stream_status(c.live ? live_stored() : StreamStatus{}, std::nullopt, &stats, fc.clock());
    EXPECT_EQ(s.ingest, c.ingest) << c.what;
    // Tenths such as 12.3 have no exact binary form, so the comparison allows a few units in the
    // last place.
    EXPECT_FLOAT_EQ(s.fps, c.fps) << c.what;
    EXPECT_FLOAT_EQ(s.composed_fps, c.composed_fps) << c.what;
  }
}

TEST(StreamStatusJson, WritesValuesAndEscapesTheUrl) {
  StreamStatus s = live_stored();
  s.health = StreamHealth::recovering;
  s.frames_sent = 10;
  s.dropped_frames = 2;
  s.reconnect_count = 1;
  s.last_reconnect_secs_ago = 4;
  s.degraded_software_codec = true;
  // The largest 64-bit value must appear digit for digit; a detour through a double would lose its
  // low digits.
  s.duration_secs = 18446744073709551615ULL;
  s.rtmp_url = "rtmp://h/\"a\"\\";
  s.ingest = IngestState::reconnecting;
  // As a double this float is about 29.8999996, so the writer has to format it to a tenth to give
  // 29.9.
  s.fps = 29.9f;
  EXPECT_EQ(stream_status_json(s),
            "{\"live\":true,\"health\":\"recovering\",\"bitrate_kbps\":6000,\"frames_sent\":10,\"dropped_frames\":2,"
            "\"reconnect_count\":1,\"last_reconnect_secs_ago\":4,\"degraded_silent_audio\":false,"
            "\"degraded_software_codec\":true,\"duration_secs\":18446744073709551615,"
            "\"rtmp_url\":\"rtmp://h/\\\"a\\\"\\\\\",\"ingest\":\"reconnecting\",\"fps\":29.9,\"on_air_note\":null,"
            "\"dropped_since_reconnect\":0,\"composed_fps\":0.0}");
  for (auto h : {StreamHealth::offline, StreamHealth::healthy, StreamHealth::degraded})
    EXPECT_FALSE(stream_health_name(h).empty());
  EXPECT_EQ(stream_health_name(StreamHealth::degraded), "degraded");
}

}  // namespace
}  // namespace orvex
