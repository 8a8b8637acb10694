// The sound chain: its text for every setting, the commands between two
// settings, and a running ffmpeg that takes them.
#include "media/audio/sound_chain.hpp"
#include "media/private_folder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <regex>
#include <thread>

#include "platform/sys/child_process.hpp"
#include "support/audio_presets.hpp"
#include "support/eventually.hpp"
#include "support/support.hpp"
#include "support/live_ffmpeg.hpp"

namespace orvex::audio {

using orvex::GraphCommand;
using orvex::GraphCommandLink;
using orvex::PrivateFolder;
namespace {

using namespace std::chrono_literals;

AudioSettings with(const std::function<void(AudioSettings&)>& change) {
  AudioSettings a;
  change(a);
  return a;
}

TEST(SoundChain, EveryFilterUnderItsNameWithTheSettingsValues) {
  EXPECT_EQ(sound_chain_text(AudioSettings{}),
            "volume@gain=volume=0dB,afade@start=t=in:curve=hsin:d=0.08,afftdn@denoise=nf=-28:enable=0,"
            "agate@gate=threshold=-45dB:ratio=8:attack=20:release=250,"
            "acompressor@comp=threshold=-18dB:ratio=1:attack=5:release=80,"
            "agate@expand=threshold=-35dB:ratio=2:attack=5:release=200:enable=0,alimiter@limit=limit=0.89:level=0:enable=0,"
            "equalizer@eq=f=180:t=q:w=1:g=0:enable=0,highpass@hp=f=80:enable=0,lowpass@lp=f=14000:enable=0,"
            "adelay@sync=delays=0:all=1,aformat=sample_rates=48000:channel_layouts=stereo");
  const std::string all = sound_chain_text(with([](AudioSettings& a) {
    a.gain_db = 30;
    a.sync_offset_ms = 250;
    a.filters = {true, -100, true, true, true, "clarity"};
  }));
  for (const char* part : {"volume@gain=volume=24dB,", "afftdn@denoise=nf=-28:enable=1", "threshold=-80dB:ratio=8",
                           "ratio=4:attack=5", "release=200:enable=1", "limit=0.89:level=0:enable=1",
                           "equalizer@eq=f=3200:t=q:w=1.2:g=3:enable=1", "highpass@hp=f=80:enable=0",
                           "adelay@sync=delays=250:all=1"})
    EXPECT_NE(all.find(part), std::string::npos) << part << " in " << all;
  // Muted is silence at any gain; a negative offset delays nothing.
  EXPECT_EQ(sound_chain_text(with([](AudioSettings& a) { a.mute = true, a.gain_db = 6, a.sync_offset_ms = -300; }))
                .substr(0, 20),
            "volume@gain=volume=0");
  EXPECT_NE(sound_chain_text(with([](AudioSettings& a) { a.sync_offset_ms = -300; })).find("delays=0:"),
            std::string::npos);
  // The command receiver comes first; an address a graph would misread is left out.
  EXPECT_EQ(sound_chain_text(AudioSettings{}, "/run/user/0/orvex-sound-ab1/programme-1")
                .rfind("azmq=bind_address=ipc\\\\\\:///run/user/0/orvex-sound-ab1/programme-1,volume@gain=", 0),
            0u);
  EXPECT_EQ(sound_chain_text(AudioSettings{}, "/tmp/a,b").substr(0, 12), "volume@gain=");
}

TEST(SoundChain, CommandsTakeOneSettingToTheOther) {
  struct Case {
    AudioSettings from, to;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{}, {}, {}},
      {{}, with([](AudioSettings& a) { a.gain_db = -20; }), {"volume@gain volume -20dB"}},
      {{}, with([](AudioSettings& a) { a.mute = true, a.gain_db = -20; }), {"volume@gain volume 0"}},
      {with([](AudioSettings& a) { a.mute = true; }), with([](AudioSettings& a) { a.gain_db = 3.5f; }),
       {"volume@gain volume 3.5dB"}},
      // Only what changes the sound: a gain change while muted is none.
      {with([](AudioSettings& a) { a.mute = true; }), with([](AudioSettings& a) { a.mute = true, a.gain_db = 9; }), {}},
      {{}, with([](AudioSettings& a) { a.filters = {true, -30, true, true, true, "warm"}; }),
       {"afftdn@denoise enable 1", "agate@gate threshold -30dB", "acompressor@comp ratio 4", "agate@expand enable 1",
        "alimiter@limit enable 1", "equalizer@eq g 2", "equalizer@eq enable 1"}},
      {with([](AudioSettings& a) { a.filters.eq_preset = "warm"; }),
       with([](AudioSettings& a) { a.filters.eq_preset = "broadcast"; a.sync_offset_ms = 90; }),
       {"equalizer@eq g 0", "equalizer@eq enable 0", "highpass@hp enable 1", "lowpass@lp enable 1",
        "adelay@sync delays 90"}},
      {{}, with([](AudioSettings& a) { a.device_id = "other"; a.monitor = true; }), {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const GraphCommand& command : sound_chain_commands(c.from, c.to))
      got.push_back(command.target + " " + command.command + " " + command.argument);
    EXPECT_EQ(got, c.want);
  }
}

// A tone at -12 dBFS from the chain's first sample, through the chain of
// each preset (its gain in the chain, as on air): no peak of the first
// 100 ms above the tone as it came in, or above the level the chain settles
// to a moment later (half a decibel of room for the ripple of the rise).
TEST(SoundChain, EveryPresetStartsNoLouderThanTheSourceOrThanItSettles) {
  ORVEX_SKIP_WITHOUT_FFMPEG();
  test::TempDir dir;
  constexpr double kTone = 0.2512;  // -12 dBFS
  constexpr std::size_t kRate = 48000, kFirst = kRate * 2 / 10;  // 100 ms of stereo samples
  auto dbfs = [](double v) { return 20 * std::log10(std::max(v, 1e-9)); };
  for (const test::AudioPreset& preset : test::audio_presets()) {
    SCOPED_TRACE(preset.name);
    const std::string raw = (dir.path() / "out.raw").string();
    ASSERT_EQ(test::run({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                         "aevalsrc=0.2512*sin(2*PI*440*t)|0.2512*sin(2*PI*440*t):s=48000:d=1", "-af",
                         sound_chain_text(preset.audio), "-f", "f32le", "-y", raw}),
              0);
    const std::string bytes = test::read_file(raw);
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    ASSERT_GE(samples.size(), 9 * kFirst);
    auto peak = [&](std::size_t from, std::size_t count) {
      double most = 0;
      for (std::size_t i = from; i < from + count; ++i) most = std::max(most, double{std::fabs(samples[i])});
      return most;
    };
    const double first = peak(0, kFirst), settled = peak(5 * kFirst, 3 * kFirst);
    std::printf("[ measure  ] %s: first 100 ms peak %.2f dBFS, settled %.2f dBFS\n", preset.name, dbfs(first),
                dbfs(settled));
    EXPECT_GT(settled, kTone / 4) << "the chain let the tone through";
    EXPECT_LE(first, settled * 1.06) << dbfs(first) << " dBFS over " << dbfs(settled) << " dBFS";
    EXPECT_LE(first, kTone * 1.06) << dbfs(first) << " dBFS over the tone's -12 dBFS";
  }
}

// The mean volume of `seconds` of the WAV file from `start` (ffmpeg's volumedetect).
double mean_volume(const std::string& path, double start, double seconds) {
  std::string out;
  test::run({"ffmpeg", "-hide_banner", "-nostdin", "-ss", std::to_string(start), "-t", std::to_string(seconds), "-i",
             path, "-af", "volumedetect", "-f", "null", "-"},
            &out);
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("mean_volume: (-?[0-9.]+|-inf) dB"))) return 1000;
  return m[1] == "-inf" ? -200 : std::stod(m[1]);
}

TEST(SoundChain, ARunningFfmpegTakesTheCommandsAtOnce) {
  ORVEX_SKIP_WITHOUT_FFMPEG();
  test::TempDir dir;
  auto folder = PrivateFolder::make("orvex-sound-test-");
  ASSERT_TRUE(folder) << folder.message();
  const std::string socket = (folder->path() / "chain").string();
  const std::string wav = (dir.path() / "out.wav").string();
  // A tone read in real time through the chain, for six seconds.
  auto child = platform::sys::ChildProcess::start(
      "ffmpeg", {"-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                 "sine=frequency=1000:sample_rate=48000:duration=6", "-af", sound_chain_text(AudioSettings{}, socket),
                 "-y", wav},
      {platform::sys::Stdio::null, platform::sys::Stdio::null, platform::sys::Stdio::null});
  ASSERT_TRUE(child) << child.message();
  auto link = GraphCommandLink::open(socket);
  ASSERT_TRUE(link) << link.message();
  // The receiver is there once ffmpeg runs the graph.
  ASSERT_TRUE(test::eventually([&] { return link->send({{"volume@gain", "volume", "0dB"}}, 200ms).ok(); }, 5s));
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(link->send(sound_chain_commands(AudioSettings{}, with([](AudioSettings& a) { a.gain_db = -20; })), 1s));
  EXPECT_FALSE(link->send({{"volume@gain", "nonsense", "1"}}, 1s));
  auto status = child->wait();
  ASSERT_TRUE(status && status->success());
  // The first and the last second of the tone: 20 dB apart.
  const double before = mean_volume(wav, 0.2, 1.0), after = mean_volume(wav, 4.5, 1.0);
  EXPECT_NEAR(before - after, 20.0, 1.0) << before << " dB, then " << after << " dB";
  EXPECT_FALSE(link->send({{"volume@gain", "volume", "0dB"}}, 300ms)) << "no ffmpeg, no answer";
}

}  // namespace
}  // namespace orvex::audio
