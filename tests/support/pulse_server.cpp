/*
 * Starts a PulseAudio process in a temporary folder and waits until it answers, then runs pactl,
 * sox and paplay against it. The two environment variables are set before the server is spawned,
 * and the tools find the server through them. The constructor does not report failure itself:
 * callers check ok() and can show log().
 */
#include "support/pulse_server.hpp"

#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace orvex::test {

PulseServer::PulseServer()
    : runtime_dir_((dir_.path() / "run").string()),
      runtime_env_("XDG_RUNTIME_DIR", runtime_dir_.c_str()),
      server_env_("PULSE_SERVER", ("unix:" + runtime_dir_ + "/pulse/native").c_str()) {
  ::mkdir(runtime_dir_.c_str(), 0700);
  pid_ = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                "--log-target=stderr", "--load=module-native-protocol-unix",
                "--load=module-null-sink sink_name=orvex_test"},
               (dir_.path() / "pulseaudio.log").string());
  if (pid_ <= 0) return;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The process exists before its socket does, so `pactl info` is tried about every 50 ms for up
  // to 20 seconds. If none succeeds, ready_ stays false.
  while (std::chrono::steady_clock::now() < until) {
    if (pactl({"info"}) == 0) {
      ready_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

PulseServer::~PulseServer() {
  if (pid_ > 0) terminate(pid_, 5000);
}

std::string PulseServer::log() const { return read_file(dir_.path() / "pulseaudio.log"); }

int PulseServer::pactl(const std::vector<std::string>& args, std::string* output) const {
  std::vector<std::string> argv = {"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, output);
}

int PulseServer::play_tone(const std::string& sink, double amplitude, int seconds) {
  // sox writes the tone to a file and paplay plays it: two plain processes, no pipe.
  std::string wav = (dir_.path() / ("tone-" + std::to_string(++tones_) + ".wav")).string();
  if (run({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", std::to_string(seconds), "sine", "1000",
           "vol", std::to_string(amplitude)}) != 0)
    return -1;
  // sox was waited for, but the player is only started: the call returns while the tone plays, and
  // the caller stops it by pid.
  return spawn({"paplay", "--device=" + sink, wav});
}

void PulseServer::stop_player(int pid) { terminate(pid, 2000); }

}  // namespace orvex::test
