// Meter and listing paths that a PulseAudio server never takes (unreadable
// names, formats other than float, failing streams), on a scripted layer.
#include <gtest/gtest.h>

#include "base/utf8.hpp"
#include "support/log_capture.hpp"
#include "media/audio/audio_devices.hpp"
#include "media/audio/audio_meters.hpp"
#include "media/audio/device_name.hpp"

namespace orvex::audio {
namespace {

using platform::pulse::AudioDevice;
using platform::pulse::AudioDeviceLayer;
using platform::pulse::DataCallback;
using platform::pulse::ErrorCallback;
using platform::pulse::InputStream;
using platform::pulse::SampleFormat;
using platform::pulse::StreamConfig;

// Counts itself in and out through a pointer to the layer's counter, so tests can see whether a
// meter let its stream go. The destructor writes through that pointer, so the layer must outlive
// its streams.
struct ScriptedStream : InputStream {
  explicit ScriptedStream(int* alive, Result<void> play_result) : alive_(alive), play_result_(std::move(play_result)) {
    ++*alive_;
  }
  ~ScriptedStream() override { --*alive_; }
  Result<void> play() override { return play_result_; }
  int* alive_;
  Result<void> play_result_;
};

// A device layer whose answers are plain fields: a test sets them, and the next call reads them.
// An error text that is not empty makes the matching step fail with that text.
struct ScriptedLayer : AudioDeviceLayer {
  std::vector<AudioDevice> devices;
  std::optional<AudioDevice> default_device;
  // Keyed by device handle, not by name. A handle without an entry makes default_input_config
  // fail, which is how an unusable device is played.
  std::map<std::string, Result<StreamConfig>> configs;
  std::string build_error, play_error;
  int streams_alive = 0;
  DataCallback last_data;

  Result<std::vector<AudioDevice>> input_devices() override { return devices; }
  Result<std::vector<AudioDevice>> output_devices() override { return fail("no outputs here"); }
  std::optional<AudioDevice> default_input_device() override { return default_device; }
  Result<StreamConfig> default_input_config(const AudioDevice& d) override {
    auto it = configs.find(d.handle);
    if (it == configs.end()) return fail("not a capture device");
    return it->second;
  }
  Result<StreamConfig> default_output_config(const AudioDevice&) override { return fail("no"); }
  Result<std::unique_ptr<InputStream>> build_input_stream(const AudioDevice&, const StreamConfig&, DataCallback data,
                                                          ErrorCallback) override {
    if (!build_error.empty()) return fail(build_error);
    // Kept so that a test can push sample bytes itself, as a server would. Each stream that gets
    // past build_error overwrites it, even one that then refuses to play.
    last_data = std::move(data);
    // The outcome of play() is fixed here, when the stream is built; changing play_error later
    // does not affect a stream that already exists.
    Result<void> play = play_error.empty() ? success() : Result<void>(fail(play_error));
    return std::unique_ptr<InputStream>(std::make_unique<ScriptedStream>(&streams_alive, play));
  }
};

// Three devices for three situations: h0 has no readable name and no config, h1 is the working
// default in I16, and h2 has a config in a format that cannot be metered.
std::shared_ptr<ScriptedLayer> layer_with_devices() {
  auto layer = std::make_shared<ScriptedLayer>();
  layer->devices = {{std::nullopt, "h0"}, {"Mic", "h1"}, {"U8 box", "h2"}};
  layer->default_device = AudioDevice{"Mic", "h1"};
  layer->configs.emplace("h1", StreamConfig{2, 48000, SampleFormat::I16});
  layer->configs.emplace("h2", StreamConfig{1, 8000, SampleFormat::U8});
  return layer;
}

TEST(MeterRules, FailuresWarnOnceWithTheirTextsAndLeaveTheMapAlone) {
  auto layer = layer_with_devices();
  test::LogCapture logs;
  AudioMeters meters(layer);
  // A working meter goes in first, so that each failing start below has something it could wrongly
  // replace.
  meters.start("k", std::string("Mic"));
  ASSERT_EQ(meters.device_of("k"), "Mic");

  struct Case {
    std::optional<std::string> name;
    std::string build_error, play_error, warning;
  };
  // The name is tried as a device name, then as an index. "9" is a valid index past the three
  // devices, so it warns and does not fall back to the default. Twenty nines exceed 2^64 - 1, so
  // that text is no index at all and opens the default, Mic, without a warning.
  const Case cases[] = {
      {"U8 box", "", "", "Audio meter: unsupported sample format U8"},
      {"0", "", "", "Audio meter: default_input_config failed: not a capture device"},  // index 0, unreadable name
      {"Mic", "device busy", "", "Audio meter: build_input_stream failed: device busy"},
      {"Mic", "", "refused", "Audio meter: stream.play() failed: refused"},
      {"9", "", "", "Audio meter: no input device found (requested=Some(\"9\"))."},
      {"99999999999999999999", "", "", ""},  // beyond 64 bits: not an index, the default device
  };
  for (const auto& c : cases) {
    layer->build_error = c.build_error;
    layer->play_error = c.play_error;
    auto before = logs.lines().size();
    meters.start("k", c.name);
    auto lines = logs.lines();
    if (c.warning.empty()) {
      EXPECT_EQ(lines.size(), before);
    } else {
      ASSERT_EQ(lines.size(), before + 1) << c.warning;
      EXPECT_NE(lines.back().find(" WARN orvex::media::audio: " + c.warning), std::string::npos) << lines.back();
      EXPECT_EQ(meters.device_of("k"), "Mic");
    }
    // The last case also ends at one, by another way: its new stream starts and the old one is
    // released when it is replaced.
    EXPECT_EQ(layer->streams_alive, 1) << c.warning;  // a stream that would not play is released
  }
}

TEST(MeterRules, TheDataCallbackMeasuresInTheDevicesFormat) {
  auto layer = layer_with_devices();
  AudioMeters meters(layer);
  meters.start("k", std::nullopt);
  ASSERT_TRUE(layer->last_data);
  // 16384 / 32768 is 0.5, hence -602. The callback gets bare bytes, so this figure comes out only
  // if they are read as I16, the format in the device's config.
  std::int16_t half[] = {16384, -16384};
  layer->last_data(std::as_bytes(std::span<const std::int16_t>(half)));
  meters.visit([](const std::string& key, AudioLevels& l) {
    EXPECT_EQ(key, "k");
    EXPECT_EQ(l.rms.load(), -602);
    EXPECT_EQ(l.peak.load(), -602);
  });
  meters.remove("k");
  EXPECT_EQ(layer->streams_alive, 0);
}

TEST(MeterRules, NoDefaultDeviceWarnsWithNone) {
  auto layer = layer_with_devices();
  layer->default_device.reset();
  test::LogCapture logs;
  AudioMeters meters(layer);
  // Both requests end at the missing default, although the layer still lists devices: no other
  // device is picked in its place. Each warning quotes its own request.
  meters.start(kDefaultMeterKey, std::nullopt);
  meters.start("other", std::string("not a device"));
  EXPECT_EQ(logs.matching("(requested=None)").size(), 1u);
  EXPECT_EQ(logs.matching("(requested=Some(\"not a device\"))").size(), 1u);
}

// Each settings command on an audio input opens its meter again: a missing
// device is told once, not once a command, and again only after it had been
// found and went missing once more.
TEST(MeterRules, AMissingDeviceIsToldOnceUntilItAppears) {
  auto layer = layer_with_devices();
  // A copy, since clearing the list destroys the element; it is put back later to let the device
  // appear.
  const auto mic = layer->devices[1];
  layer->devices.clear();
  layer->default_device.reset();
  test::LogCapture logs;
  AudioMeters meters(layer);
  auto warnings = [&] { return logs.matching("Audio meter: no input device found").size(); };
  for (int i = 0; i < 5; ++i) meters.start("k", std::string("Mic"));
  // Another key with the same device name adds no warning: what was told is remembered by the
  // request, not by the meter.
  meters.start("other", std::string("Mic"));
  EXPECT_EQ(warnings(), 1u);
  meters.start("k", std::nullopt);
  EXPECT_EQ(logs.matching("(requested=None)").size(), 1u) << "another request is told on its own";

  layer->devices = {mic};
  meters.start("k", std::string("Mic"));
  EXPECT_EQ(meters.device_of("k"), "Mic") << "found as soon as it appears";
  layer->devices.clear();
  // The successful open in between made the request news again, so the first of these two starts
  // warns and the second is silent: two warnings in total.
  meters.start("k", std::string("Mic"));
  meters.start("k", std::string("Mic"));
  EXPECT_EQ(logs.matching("(requested=Some(\"Mic\"))").size(), 2u);
  EXPECT_EQ(meters.device_of("k"), "Mic") << "a failed open leaves the meter";
}

TEST(DeviceNames, TrimIndexAndDebugForms) {
  // Trimming covers Unicode spaces such as the no-break and ideographic ones, not just ASCII, and
  // leaves inner spaces alone.
  EXPECT_EQ(utf8::trim(" \t\u00a0Mic\u3000\n"), "Mic");
  EXPECT_EQ(utf8::trim("\u2003 \u2029"), "");
  EXPECT_EQ(utf8::trim("a b"), "a b");
  EXPECT_EQ(parse_device_index("+2"), 2u);
  // The largest 64-bit value is still an index; one more is refused instead of wrapping round to
  // 0. A single plus sign is allowed, but blanks are not, so a name has to be trimmed before it is
  // parsed.
  EXPECT_EQ(parse_device_index("18446744073709551615"), UINT64_MAX);
  for (const char* not_index : {"-2", "+", "", "18446744073709551616", "1a", "++1", " 1"})
    EXPECT_EQ(parse_device_index(not_index), std::nullopt) << not_index;
  EXPECT_EQ(debug_form(std::nullopt), "None");
  // Quotes, backslashes and line feeds are escaped, which keeps a warning that quotes a device
  // name on one line.
  EXPECT_EQ(debug_form(std::string("a\"b\\c\nd")), "Some(\"a\\\"b\\\\c\\nd\")");
}

TEST(LayerListing, LeavesOutUnreadableDevicesAndPassesEnumerationErrors) {
  auto layer = layer_with_devices();
  layer->devices[1].description = "Desk \xff mic";  // shown as its description, made valid UTF-8
  auto inputs = enumerate_audio_inputs(*layer);
  ASSERT_TRUE(inputs.ok());
  // Only h0 is left out. The U8 device stays listed although it cannot be metered, and shows its
  // name because it has no description.
  ASSERT_EQ(inputs->size(), 2u);
  EXPECT_EQ((*inputs)[0], (AudioDeviceInfo{"Mic", "Desk \xEF\xBF\xBD mic", 48000, 2}));
  EXPECT_EQ((*inputs)[1], (AudioDeviceInfo{"U8 box", "U8 box", 8000, 1}));
  layer->devices.clear();
  // Having no devices is a success with an empty list; only a failing layer call, as for the
  // outputs below, gives an error.
  auto none = enumerate_audio_inputs(*layer);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  auto outputs = enumerate_audio_outputs(*layer);
  ASSERT_FALSE(outputs.ok());
  EXPECT_EQ(outputs.message(), "Failed to enumerate audio outputs: no outputs here");
}

TEST(LayerListing, TheDefaultInputLeadsAndMonitorsFollowTheMicrophones) {
  auto config = StreamConfig{2, 48000, SampleFormat::F32};
  // The last field marks the device as a monitor, the source that carries what an output plays.
  auto monitor = [](const char* name) { return AudioDevice{name, name, std::nullopt, true}; };
  auto mic = [](const char* name) { return AudioDevice{name, name}; };
  // The default leads only within its own group: a default monitor moves ahead of other monitors
  // but stays behind the microphones. Otherwise the layer's order is kept, also when the default
  // matches no listed device, as with "gone".
  struct Case {
    std::vector<AudioDevice> devices;
    std::optional<std::string> chosen;  // the default input
    std::vector<std::string> order;
  } cases[] = {
      {{monitor("out.monitor"), mic("desk"), mic("headset"), monitor("hdmi.monitor")}, "headset",
       {"headset", "desk", "out.monitor", "hdmi.monitor"}},
      {{monitor("out.monitor"), mic("desk"), monitor("hdmi.monitor")}, "hdmi.monitor",
       {"desk", "hdmi.monitor", "out.monitor"}},
      {{monitor("out.monitor"), mic("desk"), mic("headset")}, std::nullopt, {"desk", "headset", "out.monitor"}},
      {{monitor("out.monitor"), monitor("hdmi.monitor")}, "gone", {"out.monitor", "hdmi.monitor"}},
  };
  for (const Case& c : cases) {
    ScriptedLayer layer;
    layer.devices = c.devices;
    // Without a config a device would be dropped from the listing, and the order could not be
    // compared.
    for (const auto& d : c.devices) layer.configs.emplace(d.handle, config);
    if (c.chosen) layer.default_device = AudioDevice{*c.chosen, *c.chosen};
    auto inputs = enumerate_audio_inputs(layer);
    ASSERT_TRUE(inputs.ok());
    std::vector<std::string> ids;
    for (const auto& i : *inputs) ids.push_back(i.id);
    EXPECT_EQ(ids, c.order);
  }
}

TEST(LayerListing, AListingTaskThatThrowsGivesTheFixedText) {
  // The exception must not escape the task: it becomes a failed Result with the exception's text
  // at its end.
  auto result = run_listing_task([]() -> Result<std::vector<AudioDeviceInfo>> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.message(), "Audio device listing task failed abnormally: boom");
}

}  // namespace
}  // namespace orvex::audio
