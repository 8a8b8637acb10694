// The filter chain that shapes a source's sound, built the same for the
// programme on air and for a recording, and the runtime commands that take a
// running chain from one set of settings to another without a new ffmpeg.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "state/model.hpp"

namespace orvex::audio {

// Every filter of the chain is always present under a fixed instance name,
// switched by its values or its "enable" expression, so that each later
// change is a command: gain and mute ("volume@gain"), noise suppression, the
// gate, the compressor, the expander, the limiter, the EQ preset and the sync
// offset (a delay of the sound; a negative offset, which would need the
// picture held back, delays nothing). The chain ends in 48 kHz stereo. With a
// `command_socket` (a path) it begins with the receiver of the commands.
std::string sound_chain_text(const AudioSettings& audio, const std::string& command_socket = {});

// The commands, each "<instance> <command> <argument>", that take a chain
// built for `from` to what `to` asks for.
std::vector<std::string> sound_chain_commands(const AudioSettings& from, const AudioSettings& to);

// The shortest text that reads back as the same float, never with an exponent.
std::string plain_float(float value);

// A private folder (mode 0700) for the command sockets of one owner, removed
// with the object. Its path holds no character a filter graph would read.
class CommandSocketFolder {
 public:
  static Result<CommandSocketFolder> create();
  CommandSocketFolder(CommandSocketFolder&&) noexcept;
  CommandSocketFolder& operator=(CommandSocketFolder&&) noexcept;
  ~CommandSocketFolder();
  // "<folder>/<name>"; the name is the caller's (letters, digits, "-").
  std::string socket(const std::string& name) const;

 private:
  explicit CommandSocketFolder(std::string path) : path_(std::move(path)) {}
  void remove();
  std::string path_;
};

// Sends commands to the chain of a running ffmpeg through its receiver at
// `socket`; each command waits at most `limit` for its answer.
class SoundCommandLink {
 public:
  explicit SoundCommandLink(std::string socket);
  ~SoundCommandLink();
  SoundCommandLink(const SoundCommandLink&) = delete;
  SoundCommandLink& operator=(const SoundCommandLink&) = delete;

  // Every command in order; the first that is refused or unanswered ends the
  // sending with its text.
  Result<void> send(const std::vector<std::string>& commands,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(1000));
  const std::string& socket() const { return socket_; }

 private:
  std::string socket_;
  void* context_ = nullptr;
};

}  // namespace orvex::audio
