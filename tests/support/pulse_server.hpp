// A private PulseAudio server for one test program: its own runtime folder,
// one null sink "orvex_test" (whose monitor is the source
// "orvex_test.monitor", s16le 2ch 44100 Hz), the environment pointed at it
// while the object lives, stopped at the end.
#pragma once

#include <string>
#include <vector>

#include "support/support.hpp"

namespace orvex::test {

class PulseServer {
 public:
  PulseServer();
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // True once `pactl info` answered.
  bool ok() const { return ready_; }
  // The server's own log, for failure messages.
  std::string log() const;

  // Runs pactl against this server; returns its exit status.
  int pactl(const std::vector<std::string>& args, std::string* output = nullptr) const;

  // Starts playing a sine tone of `amplitude` (0..1) at 1000 Hz into `sink`,
  // s16le 2ch 44100 Hz, for `seconds`; returns the player's pid (or -1).
  int play_tone(const std::string& sink, double amplitude, int seconds);
  void stop_player(int pid);

 private:
  TempDir dir_;
  std::string runtime_dir_;
  int pid_ = -1;
  bool ready_ = false;
  int tones_ = 0;
  ScopedEnv runtime_env_;
  ScopedEnv server_env_;
};

}  // namespace orvex::test
