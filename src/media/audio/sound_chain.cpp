#include "media/audio/sound_chain.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include "media/private_folder.hpp"

namespace orvex::audio {
namespace {

// What the chain's filters are set to for one set of settings, each as the
// text that both the chain and its commands use.
struct ChainValues {
  std::string volume;   // "0" when muted, else "<gain>dB"
  bool denoise = false;
  std::string gate;     // "<threshold>dB"
  std::string ratio;    // the compressor's ratio: "1" leaves the sound as it is
  bool expand = false;
  bool limit = false;
  bool eq = false;
  std::string eq_f = "180", eq_w = "1", eq_g = "0";
  bool highpass = false;
  bool lowpass = false;
  std::string delay;    // milliseconds

  static ChainValues of(const AudioSettings& audio) {
    ChainValues v;
    v.volume = audio.mute ? "0" : fmt::format("{}dB", plain_float(std::clamp(audio.gain_db, -60.0f, 24.0f)));
    const AudioFilters& f = audio.filters;
    v.denoise = f.noise_suppression;
    v.gate = fmt::format("{}dB", plain_float(std::clamp(f.noise_gate_db, -80.0f, -5.0f)));
    v.ratio = f.compressor ? "4" : "1";
    v.expand = f.expander;
    v.limit = f.limiter;
    if (f.eq_preset == "warm") {
      v.eq = true;
      v.eq_g = "2";
    } else if (f.eq_preset == "clarity") {
      v.eq = true;
      v.eq_f = "3200";
      v.eq_w = "1.2";
      v.eq_g = "3";
    } else if (f.eq_preset == "broadcast") {
      v.highpass = v.lowpass = true;
    }
    v.delay = std::to_string(std::clamp(audio.sync_offset_ms, 0, 5000));
    return v;
  }
};

const char* on_off(bool on) { return on ? "1" : "0"; }

}  // namespace

std::string plain_float(float value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc{}) return "0";
  std::string text(buffer, end);
  if (text == "-0") text = "0";
  return text;
}

std::string sound_chain_text(const AudioSettings& audio, const std::string& command_socket) {
  const ChainValues v = ChainValues::of(audio);
  std::vector<std::string> filters;
  // The address passes two readings (the graph's, then the filter's
  // options), so its ":" is escaped twice.
  if (!command_socket.empty() && is_plain_path(command_socket)) filters.push_back(fmt::format("azmq=bind_address=ipc\\\\\\://{}", command_socket));
  filters.push_back(fmt::format("volume@gain=volume={}", v.volume));
  // The dynamics stages start at rest: a compressor whose level is still
  // nothing lets its first milliseconds through at full level, above what it
  // settles to. Faded in, the sound rises no faster than they follow it.
  filters.push_back(fmt::format("afade@start=t=in:curve=hsin:d={}", plain_float(kSettleSeconds)));
  filters.push_back(fmt::format("afftdn@denoise=nf=-28:enable={}", on_off(v.denoise)));
  filters.push_back(fmt::format("agate@gate=threshold={}:ratio=8:attack=20:release=250", v.gate));
  filters.push_back(fmt::format("acompressor@comp=threshold=-18dB:ratio={}:attack=5:release=80", v.ratio));
  filters.push_back(fmt::format("agate@expand=threshold=-35dB:ratio=2:attack=5:release=200:enable={}", on_off(v.expand)));
  // A ceiling only: its automatic level would raise everything, and what it
  // has just limited, by the inverse of the limit, up to full scale.
  filters.push_back(fmt::format("alimiter@limit=limit=0.89:level=0:enable={}", on_off(v.limit)));
  filters.push_back(fmt::format("equalizer@eq=f={}:t=q:w={}:g={}:enable={}", v.eq_f, v.eq_w, v.eq_g, on_off(v.eq)));
  filters.push_back(fmt::format("highpass@hp=f=80:enable={}", on_off(v.highpass)));
  filters.push_back(fmt::format("lowpass@lp=f=14000:enable={}", on_off(v.lowpass)));
  filters.push_back(fmt::format("adelay@sync=delays={}:all=1", v.delay));
  filters.push_back("aformat=sample_rates=48000:channel_layouts=stereo");
  return fmt::format("{}", fmt::join(filters, ","));
}

std::vector<GraphCommand> sound_chain_commands(const AudioSettings& from, const AudioSettings& to) {
  const ChainValues a = ChainValues::of(from), b = ChainValues::of(to);
  std::vector<GraphCommand> out;
  auto text = [&](const std::string& x, const std::string& y, const char* target, const char* command) {
    if (x != y) out.push_back({target, command, y});
  };
  auto flag = [&](bool x, bool y, const char* target) {
    if (x != y) out.push_back({target, "enable", on_off(y)});
  };
  text(a.volume, b.volume, "volume@gain", "volume");
  flag(a.denoise, b.denoise, "afftdn@denoise");
  text(a.gate, b.gate, "agate@gate", "threshold");
  text(a.ratio, b.ratio, "acompressor@comp", "ratio");
  flag(a.expand, b.expand, "agate@expand");
  flag(a.limit, b.limit, "alimiter@limit");
  text(a.eq_f, b.eq_f, "equalizer@eq", "f");
  text(a.eq_w, b.eq_w, "equalizer@eq", "w");
  text(a.eq_g, b.eq_g, "equalizer@eq", "g");
  flag(a.eq, b.eq, "equalizer@eq");
  flag(a.highpass, b.highpass, "highpass@hp");
  flag(a.lowpass, b.lowpass, "lowpass@lp");
  text(a.delay, b.delay, "adelay@sync", "delays");
  return out;
}

}  // namespace orvex::audio
