// The live encoder, chosen by test encodes away from whoever starts the
// studio: a choice begun early (once the window has painted) runs on a
// thread of its own, and only the first stream that needs the answer waits
// for it.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/named_thread.hpp"

namespace orvex {

class LiveCodecChoice {
 public:
  // Whether `codec` really encodes (the engine's test encode).
  using Check = std::function<bool(const std::string& codec)>;
  // `on_chosen` runs once, on the choosing thread, with the answer.
  explicit LiveCodecChoice(Check check, std::function<void(const std::string&)> on_chosen = {});
  // Waits for a choice still running.
  ~LiveCodecChoice();
  LiveCodecChoice(const LiveCodecChoice&) = delete;
  LiveCodecChoice& operator=(const LiveCodecChoice&) = delete;

  // Starts the choice on thread "orvex-codec" unless it has started; returns
  // at once. Where no thread can start, the choice is made by get().
  void begin();
  // The chosen codec (detect_live_codec over the check), begun here when
  // nobody began it, and waited for.
  std::string get();
  // The codec once chosen; nothing before.
  std::optional<std::string> chosen() const;

 private:
  void choose();

  Check check_;
  std::function<void(const std::string&)> on_chosen_;
  mutable std::mutex mutex_;
  std::condition_variable done_;
  bool started_ = false;
  std::optional<std::string> codec_;
  NamedThread thread_;
};

}  // namespace orvex
