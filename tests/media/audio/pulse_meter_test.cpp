// Meters and listings against a real PulseAudio server with null sinks.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/log_capture.hpp"
#include "media/audio/audio_devices.hpp"
#include "media/audio/audio_meters.hpp"
#include "support/eventually.hpp"
#include "support/pulse_server.hpp"

namespace orvex::audio {
namespace {

using namespace std::chrono_literals;

class PulseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new test::PulseServer();
    if (server_->ok()) {
      // A second device, mono at 48 kHz, to tell devices apart by position and
      // rate, with a description of its own.
      server_->pactl({"load-module", "module-null-sink", "sink_name=orvex_second", "rate=48000", "channels=1",
                      "sink_properties='device.description=\"Desk Mic — Bühne\"'"});
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!server_->ok()) GTEST_SKIP() << "pulseaudio did not start: " << server_->log();
  }

  // Waits until `pred` holds for the levels under `key`, up to `limit`.
  template <class Pred>
  static bool wait_levels(const AudioMeters& meters, const std::string& key, Pred pred,
                          std::chrono::seconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      bool met = false;
      meters.visit([&](const std::string& k, AudioLevels& l) {
        if (k == key) met = pred(l.rms.load(), l.peak.load());
      });
      if (met) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  static test::PulseServer* server_;
};
test::PulseServer* PulseTest::server_ = nullptr;

// Each device is named by the description people read, and identified by
// its PulseAudio name, which ffmpeg and the meters open.
TEST_F(PulseTest, ListingShowsSourcesWithTheirRealFormatAndSinksAsOutputs) {
  auto inputs = enumerate_audio_inputs();
  ASSERT_TRUE(inputs.ok()) << inputs.message();
  ASSERT_EQ(inputs->size(), 2u);
  EXPECT_EQ((*inputs)[0], (AudioDeviceInfo{"orvex_test.monitor", "Monitor of Null Output", 44100, 2}));
  EXPECT_EQ((*inputs)[1], (AudioDeviceInfo{"orvex_second.monitor", "Monitor of Desk Mic — Bühne", 48000, 1}));

  auto outputs = enumerate_audio_outputs();
  ASSERT_TRUE(outputs.ok()) << outputs.message();
  ASSERT_EQ(outputs->size(), 2u);
  EXPECT_EQ((*outputs)[0], (AudioDeviceInfo{"orvex_test", "Null Output", 44100, 2}));
  EXPECT_EQ((*outputs)[1].id, "orvex_second");
  EXPECT_EQ((*outputs)[1].name, "Desk Mic — Bühne");

  // The id is what ffmpeg's pulse input opens. (ffmpeg asks for 48 kHz, and an
  // idle null sink then switches to that rate, so this comes last.)
  std::string out;
  EXPECT_EQ(test::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "pulse", "-i", (*inputs)[0].id, "-t",
                       "0.2", "-f", "null", "-"},
                      &out),
            0)
      << out;
}

TEST_F(PulseTest, MeterReadsAToneAndThenSilence) {
  AudioMeters meters;
  meters.start("tone", std::string("orvex_test.monitor"));
  ASSERT_EQ(meters.device_of("tone"), "orvex_test.monitor");

  int player = server_->play_tone("orvex_test", 0.5, 30);
  ASSERT_GT(player, 0);
  // A sine of amplitude 0.5: peak -602, rms -903 (16-bit rounding allows a few hundredths).
  bool heard = wait_levels(meters, "tone", [](int rms, int peak) {
    return peak >= -612 && peak <= -592 && rms >= -913 && rms <= -893;
  });
  server_->stop_player(player);
  EXPECT_TRUE(heard);
  meters.visit([](const std::string&, AudioLevels& l) {
    EXPECT_LE(l.peak.load(), -592);  // never above the tone
  });
  EXPECT_TRUE(wait_levels(meters, "tone", [](int rms, int) { return rms == -6000; }));
}

TEST_F(PulseTest, DeviceRulesPickByTrimmedNameIndexOrDefault) {
  test::LogCapture logs;
  AudioMeters meters;
  meters.start("trimmed", std::string("  orvex_second.monitor\t"));
  meters.start("index", std::string("1"));
  meters.start("plus", std::string("+0"));
  meters.start("unknown", std::string("no such device"));
  meters.start("none", std::nullopt);
  meters.start("blank", std::string("   "));
  meters.start("minus", std::string("-1"));
  EXPECT_EQ(meters.device_of("trimmed"), "orvex_second.monitor");
  EXPECT_EQ(meters.device_of("index"), "orvex_second.monitor");
  EXPECT_EQ(meters.device_of("plus"), "orvex_test.monitor");
  EXPECT_EQ(meters.device_of("unknown"), "orvex_test.monitor");  // the default source
  EXPECT_EQ(meters.device_of("none"), "orvex_test.monitor");
  EXPECT_EQ(meters.device_of("blank"), "orvex_test.monitor");
  EXPECT_EQ(meters.device_of("minus"), "orvex_test.monitor");
  EXPECT_TRUE(logs.matching("Audio meter").empty());

  meters.start("index", std::string("7"));  // no eighth device: warning, the old meter stays
  EXPECT_EQ(meters.device_of("index"), "orvex_second.monitor");
  auto warned = logs.matching("Audio meter: no input device found");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("WARN orvex::media::audio: Audio meter: no input device found (requested=Some(\"7\")). "
                           "On this desktop, check Settings → Sound → Input (PulseAudio: pactl list short sources)."),
            std::string::npos)
      << warned[0];
}

TEST_F(PulseTest, ReplacedAndRemovedMetersReleaseTheirStreams) {
  // The server sees a closed stream go a moment after the client let it go.
  auto record_streams_become = [](long n) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (true) {
      std::string out;
      server_->pactl({"list", "short", "source-outputs"}, &out);
      long count = std::count(out.begin(), out.end(), '\n');
      if (count == n || std::chrono::steady_clock::now() > until) return count;
      std::this_thread::sleep_for(20ms);
    }
  };
  AudioMeters meters;
  meters.start("k", std::string("orvex_test.monitor"));
  EXPECT_EQ(record_streams_become(1), 1);
  meters.start("k", std::string("orvex_second.monitor"));
  EXPECT_EQ(meters.device_of("k"), "orvex_second.monitor");
  EXPECT_EQ(record_streams_become(1), 1);
  meters.remove("k");
  meters.remove("absent");
  EXPECT_EQ(meters.device_of("k"), std::nullopt);
  int count = 0;
  meters.visit([&](const std::string&, AudioLevels&) { ++count; });
  EXPECT_EQ(count, 0);
  EXPECT_EQ(record_streams_become(0), 0);
}

TEST_F(PulseTest, AVanishedDeviceReportsAStreamErrorAndTheMeterStays) {
  std::string index;
  ASSERT_EQ(server_->pactl({"load-module", "module-null-sink", "sink_name=orvex_brief"}, &index), 0);
  test::LogCapture logs;
  AudioMeters meters;
  meters.start("brief", std::string("orvex_brief.monitor"));
  ASSERT_EQ(meters.device_of("brief"), "orvex_brief.monitor");
  while (!index.empty() && (index.back() == '\n' || index.back() == '\r')) index.pop_back();
  ASSERT_EQ(server_->pactl({"unload-module", index}), 0);
  auto until = std::chrono::steady_clock::now() + 10s;
  while (logs.matching("Audio meter stream error: ").empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(logs.matching("Audio meter stream error: ").size(), 1u);
  EXPECT_EQ(meters.device_of("brief"), "orvex_brief.monitor");
}

TEST(PulseLoss, AServerThatEndsReportsOneStreamErrorAndTheMeterStays) {
  test::LogCapture logs;
  AudioMeters meters;
  {
    test::PulseServer server;
    if (!server.ok()) GTEST_SKIP() << "pulseaudio did not start";
    meters.start("k", std::nullopt);
    ASSERT_EQ(meters.device_of("k"), "orvex_test.monitor");
  }  // the server is stopped here
  auto until = std::chrono::steady_clock::now() + 10s;
  while (logs.matching("Audio meter stream error: ").empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(logs.matching("Audio meter stream error: ").size(), 1u);
  EXPECT_EQ(meters.device_of("k"), "orvex_test.monitor");
  meters.remove("k");  // releasing a stream whose server is gone is fine
}

// The server lists the null sink's monitor before a microphone loaded after
// it; the listing puts the default input (a sine source standing in for a
// microphone) first, so "the first audio input" is the microphone, and what
// it hears reaches a meter of that first input.
TEST(PulseInputOrder, TheDefaultMicrophoneComesFirstAndTheMonitorAfterIt) {
  test::PulseServer server;
  if (!server.ok()) GTEST_SKIP() << "pulseaudio did not start";
  ASSERT_EQ(server.pactl({"load-module", "module-sine-source", "source_name=orvex_mic", "rate=48000"}), 0);
  ASSERT_EQ(server.pactl({"set-default-source", "orvex_mic"}), 0);
  std::string listed;
  server.pactl({"list", "short", "sources"}, &listed);
  ASSERT_LT(listed.find("orvex_test.monitor"), listed.find("orvex_mic")) << listed;

  auto inputs = enumerate_audio_inputs();
  ASSERT_TRUE(inputs.ok()) << inputs.message();
  std::vector<std::string> ids;
  for (const auto& input : *inputs) ids.push_back(input.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"orvex_mic", "orvex_test.monitor"}));

  AudioMeters meters;
  meters.start("first", inputs->front().id);
  EXPECT_EQ(meters.device_of("first"), "orvex_mic");
  // The sine source's tone, well above silence (hundredths of a dBFS).
  EXPECT_TRUE(test::eventually([&] {
    std::int32_t rms = -6000;
    meters.visit([&](const std::string& key, AudioLevels& levels) {
      if (key == "first") rms = levels.rms.load();
    });
    return rms > -3000;
  }, 10s));
}

TEST(PulseAbsent, ListingsFailWithTheirTextsAndMetersWarn) {
  test::TempDir dir;
  test::ScopedEnv server("PULSE_SERVER", ("unix:" + (dir.path() / "none").string()).c_str());
  auto inputs = enumerate_audio_inputs();
  ASSERT_FALSE(inputs.ok());
  EXPECT_TRUE(inputs.message().starts_with("Failed to enumerate audio inputs: ")) << inputs.message();
  auto outputs = enumerate_audio_outputs();
  ASSERT_FALSE(outputs.ok());
  EXPECT_TRUE(outputs.message().starts_with("Failed to enumerate audio outputs: ")) << outputs.message();

  test::LogCapture logs;
  AudioMeters meters;
  meters.start(kDefaultMeterKey, std::nullopt);
  EXPECT_EQ(meters.device_of(kDefaultMeterKey), std::nullopt);
  EXPECT_EQ(logs.matching("Audio meter: no input device found (requested=None).").size(), 1u);
}

}  // namespace
}  // namespace orvex::audio
