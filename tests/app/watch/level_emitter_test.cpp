/*
 * Checks how stored meter levels become the "audio:levels" event, from the figures of one meter
 * through a single tick to the periodic task. Levels are integers in hundredths of a decibel, and
 * the payload is a JSON object keyed by meter. The tick tests pass in a view of a fake meter map,
 * so the engine slot only has to look occupied. A tick both reads the peaks and lowers them, so
 * the stored values checked afterwards depend on how many ticks ran.
 */
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "app/watch/level_emitter.hpp"
#include "support/event_recorder.hpp"

namespace orvex {
namespace {

TEST(AudioLevels, FiguresOfAMeter) {
  // The arguments are rms, then peak: -602 means -6.02 dBFS, and 10^(-6.02/20) gives the
  // normalized 0.50003.
  auto f = meter_figures(-1204, -602);
  EXPECT_EQ(f.rms_dbfs, -12.04f);
  EXPECT_EQ(f.peak_dbfs, -6.02f);
  EXPECT_NEAR(f.peak_normalized, 0.5000345f, 1e-6f);
  EXPECT_NEAR(f.rms_normalized, 0.25003454f, 1e-6f);
  // Only the start is compared, which fixes the member order without depending on how many digits
  // of the float are printed.
  auto payload = audio_levels_payload({{"src-1", f}});
  EXPECT_EQ(payload.rfind(R"({"src-1":{"rms_dbfs":-12.04,"peak_dbfs":-6.02,"peak_normalized":0.500034)", 0), 0u)
      << payload;

  auto rest = meter_figures(-6000, -6000);
  EXPECT_EQ(rest.rms_dbfs, -60.0f);
  EXPECT_NEAR(rest.peak_normalized, 0.001f, 1e-7f);
  EXPECT_NEAR(rest.rms_normalized, 0.001f, 1e-7f);
  // 600 is +6 dB, a factor of about 2, so the clamp is visible here.
  EXPECT_EQ(meter_figures(600, 0).peak_normalized, 1.0f);
  EXPECT_EQ(meter_figures(600, 0).rms_normalized, 1.0f) << "clamped to 1";
  EXPECT_EQ(audio_levels_payload({}), "{}");
}

TEST(AudioLevels, PeakFallsBy33HundredthsDownToMinus6000) {
  struct Case {
    std::int32_t stored, read, expected;
  };
  const Case cases[] = {
      {-602, -602, -635}, {-5990, -5990, -6000}, {-6000, -6000, -6000}, {0, 0, -33},
      {-100, -602, -635},  // raised by the audio thread after the read: still lowered to the read value's step
      {-900, -602, -900},  // already below: unchanged
  };
  for (const auto& c : cases) {
    std::atomic<std::int32_t> peak{c.stored};
    // The result is the lower of the stored value and the read value less 33, floored at -6000:
    // -5990 - 33 would be -6023 and stops at -6000.
    lower_peak(peak, c.read);
    EXPECT_EQ(peak.load(), c.expected) << c.stored << " " << c.read;
  }
}

// A stand-in for the engine's meter map; the engine handle itself is never
// looked at by this view.
struct FakeMeters {
  std::mutex mutex;
  // The first level is the rms, the second the peak.
  std::map<std::string, std::pair<std::atomic<std::int32_t>, std::atomic<std::int32_t>>> meters;
  std::vector<std::string> started;
};

// The aliasing constructor with an empty owner gives a non-null pointer that owns nothing, so
// nothing is deleted. It points at an int and must not be used as an engine.
std::shared_ptr<EngineSlot> present_engine() {
  static int token = 0;
  return std::make_shared<EngineSlot>(
      std::shared_ptr<MediaEngine>(std::shared_ptr<void>(), reinterpret_cast<MediaEngine*>(&token)));
}

LevelsEngineView fake_view(FakeMeters& fake) {
  LevelsEngineView view;
  // The visitor gets references to the atomics themselves, so a tick can lower the peaks in place.
  // The view refers to the fake, which must outlive it.
  view.visit_meters = [&fake](MediaEngine&, const MeterVisitor& visit) {
    std::lock_guard lock(fake.mutex);
    for (auto& [key, levels] : fake.meters) visit(key, levels.first, levels.second);
  };
  view.start_meter = [&fake](MediaEngine&, const std::string& key, const std::optional<std::string>& device) {
    fake.started.push_back(key + (device ? "=" + *device : ""));
  };
  return view;
}

TEST(AudioLevels, OnePayloadWithEveryMeterAndThePeaksLowered) {
  FakeMeters fake;
  fake.meters["__default__"].first = -6000;
  fake.meters["__default__"].second = -6000;
  fake.meters["src"].first = -1204;
  fake.meters["src"].second = -602;
  auto engine = present_engine();
  test::EventRecorder events;
  audio_levels_tick(*engine, fake_view(fake), events);
  const auto sent = events.events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "audio:levels");
  auto payload = JsonValue::parse(sent[0].second);
  ASSERT_EQ(payload.size(), 2u);
  EXPECT_EQ(payload["__default__"]["peak_dbfs"], -60.0);
  std::vector<std::string> members;
  // ordered_json keeps the members in the order of the text, so this checks the order as sent.
  auto ordered = nlohmann::ordered_json::parse(sent[0].second);
  for (auto& [k, v] : ordered["src"].items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"rms_dbfs", "peak_dbfs", "peak_normalized", "rms_normalized"}));
  EXPECT_EQ(fake.meters["src"].second.load(), -635);
  EXPECT_EQ(fake.meters["__default__"].second.load(), -6000);

  start_default_input_meter(*engine, fake_view(fake));
  // A key without "=" shows that no device was passed.
  EXPECT_EQ(fake.started, (std::vector<std::string>{"__default__"}));
}

// A long exclusive engine operation does not hold the meters' thread: the
// tick gives up after a frame or two and sends nothing; the next free tick
// sends the figures.
TEST(AudioLevels, ATickDoesNotWaitForALongEngineOperation) {
  FakeMeters fake;
  fake.meters["src"].first = -1204;
  fake.meters["src"].second = -602;
  auto engine = present_engine();
  test::EventRecorder events;
  std::promise<void> held, release;
  std::thread writer([&] {
    std::unique_lock lock(engine->mutex());
    held.set_value();
    release.get_future().wait();
  });
  // The tick may start only once the writer has the lock; otherwise it could get in first and
  // send.
  held.get_future().wait();
  auto ticked = std::async(std::launch::async, [&] { audio_levels_tick(*engine, fake_view(fake), events); });
  // Far past the tick's patience, far below an operation of seconds.
  bool returned = ticked.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  // The lock is released before any check, so a tick that did wait fails the test instead of
  // hanging it.
  release.set_value();
  writer.join();
  ticked.wait();
  EXPECT_TRUE(returned) << "the tick waited for the engine";
  EXPECT_EQ(events.count(), 0u);
  EXPECT_EQ(fake.meters["src"].second.load(), -602) << "no peak lowered on a tick left out";
  audio_levels_tick(*engine, fake_view(fake), events);
  EXPECT_EQ(events.count(), 1u);
}

TEST(AudioLevels, EmitterSendsEmptyPayloadsWithoutMetersUntilStopped) {
  auto events = std::make_shared<test::EventRecorder>();
  {
    AudioLevelsEmitterTask task(std::make_shared<EngineSlot>(), events);
    // Waits at most 30 seconds, 3000 times 10 ms, and leaves as soon as five events are in.
    for (int i = 0; i < 3000 && events->count() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::size_t sent = events->count();
  EXPECT_GE(sent, 5u);
  for (auto& [name, payload] : events->events()) {
    EXPECT_EQ(name, "audio:levels");
    EXPECT_EQ(payload, "{}");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(events->count(), sent) << "nothing after the task was stopped";
}

}  // namespace
}  // namespace orvex
