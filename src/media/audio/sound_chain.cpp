#include "media/audio/sound_chain.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zmq.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>

#include "base/os_error.hpp"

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

bool safe_socket_text(std::string_view path) {
  return !path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
           c == '_' || c == '-';
  });
}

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
  if (safe_socket_text(command_socket)) filters.push_back(fmt::format("azmq=bind_address=ipc\\\\\\://{}", command_socket));
  filters.push_back(fmt::format("volume@gain=volume={}", v.volume));
  filters.push_back(fmt::format("afftdn@denoise=nf=-28:enable={}", on_off(v.denoise)));
  filters.push_back(fmt::format("agate@gate=threshold={}:ratio=8:attack=20:release=250", v.gate));
  filters.push_back(fmt::format("acompressor@comp=threshold=-18dB:ratio={}:attack=5:release=80", v.ratio));
  filters.push_back(fmt::format("agate@expand=threshold=-35dB:ratio=2:attack=5:release=200:enable={}", on_off(v.expand)));
  filters.push_back(fmt::format("alimiter@limit=limit=0.89:enable={}", on_off(v.limit)));
  filters.push_back(fmt::format("equalizer@eq=f={}:t=q:w={}:g={}:enable={}", v.eq_f, v.eq_w, v.eq_g, on_off(v.eq)));
  filters.push_back(fmt::format("highpass@hp=f=80:enable={}", on_off(v.highpass)));
  filters.push_back(fmt::format("lowpass@lp=f=14000:enable={}", on_off(v.lowpass)));
  filters.push_back(fmt::format("adelay@sync=delays={}:all=1", v.delay));
  filters.push_back("aformat=sample_rates=48000:channel_layouts=stereo");
  return fmt::format("{}", fmt::join(filters, ","));
}

std::vector<std::string> sound_chain_commands(const AudioSettings& from, const AudioSettings& to) {
  const ChainValues a = ChainValues::of(from), b = ChainValues::of(to);
  std::vector<std::string> out;
  auto text = [&](const std::string& x, const std::string& y, std::string_view what) {
    if (x != y) out.push_back(fmt::format("{} {}", what, y));
  };
  auto flag = [&](bool x, bool y, std::string_view what) {
    if (x != y) out.push_back(fmt::format("{} enable {}", what, on_off(y)));
  };
  text(a.volume, b.volume, "volume@gain volume");
  flag(a.denoise, b.denoise, "afftdn@denoise");
  text(a.gate, b.gate, "agate@gate threshold");
  text(a.ratio, b.ratio, "acompressor@comp ratio");
  flag(a.expand, b.expand, "agate@expand");
  flag(a.limit, b.limit, "alimiter@limit");
  text(a.eq_f, b.eq_f, "equalizer@eq f");
  text(a.eq_w, b.eq_w, "equalizer@eq w");
  text(a.eq_g, b.eq_g, "equalizer@eq g");
  flag(a.eq, b.eq, "equalizer@eq");
  flag(a.highpass, b.highpass, "highpass@hp");
  flag(a.lowpass, b.lowpass, "lowpass@lp");
  text(a.delay, b.delay, "adelay@sync delays");
  return out;
}

Result<CommandSocketFolder> CommandSocketFolder::create() {
  std::string base = "/tmp";
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && safe_socket_text(runtime)) base = runtime;
  std::string pattern = base + "/orvex-sound-XXXXXX";
  if (!::mkdtemp(pattern.data())) return fail("cannot make a folder for the sound commands: " + os_error_text(errno));
  return CommandSocketFolder(pattern);
}

CommandSocketFolder::CommandSocketFolder(CommandSocketFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}

CommandSocketFolder& CommandSocketFolder::operator=(CommandSocketFolder&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

CommandSocketFolder::~CommandSocketFolder() { remove(); }

void CommandSocketFolder::remove() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

std::string CommandSocketFolder::socket(const std::string& name) const { return path_ + "/" + name; }

SoundCommandLink::SoundCommandLink(std::string socket) : socket_(std::move(socket)), context_(zmq_ctx_new()) {}

SoundCommandLink::~SoundCommandLink() {
  if (context_) zmq_ctx_term(context_);
}

Result<void> SoundCommandLink::send(const std::vector<std::string>& commands, std::chrono::milliseconds limit) {
  if (commands.empty()) return success();
  if (!context_) return fail("no command context");
  // A fresh socket each time: one that missed an answer cannot be used again.
  void* socket = zmq_socket(context_, ZMQ_REQ);
  if (!socket) return fail(fmt::format("cannot open a command socket: {}", zmq_strerror(zmq_errno())));
  const int wait = static_cast<int>(limit.count());
  const int linger = 0;
  zmq_setsockopt(socket, ZMQ_RCVTIMEO, &wait, sizeof wait);
  zmq_setsockopt(socket, ZMQ_SNDTIMEO, &wait, sizeof wait);
  zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
  Result<void> outcome = success();
  if (zmq_connect(socket, ("ipc://" + socket_).c_str()) != 0) {
    outcome = fail(fmt::format("cannot reach the sound chain: {}", zmq_strerror(zmq_errno())));
  } else {
    for (const std::string& command : commands) {
      if (zmq_send(socket, command.data(), command.size(), 0) < 0) {
        outcome = fail(fmt::format("sound command '{}' not sent: {}", command, zmq_strerror(zmq_errno())));
        break;
      }
      char reply[256];
      const int n = zmq_recv(socket, reply, sizeof reply - 1, 0);
      if (n < 0) {
        outcome = fail(fmt::format("sound command '{}' unanswered: {}", command, zmq_strerror(zmq_errno())));
        break;
      }
      const std::string answer(reply, static_cast<std::size_t>(std::min<int>(n, sizeof reply - 1)));
      // The receiver answers "<code> <text>", 0 for success.
      if (!answer.starts_with("0 ")) {
        outcome = fail(fmt::format("sound command '{}' refused: {}", command, answer));
        break;
      }
    }
  }
  zmq_close(socket);
  return outcome;
}

}  // namespace orvex::audio
