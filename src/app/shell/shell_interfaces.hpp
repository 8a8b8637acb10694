// The two seams between the window and the command side: the window hands
// each page call to a CommandRunner, and everything that sends events to the
// page (command bodies, hotkeys, background tasks) talks to an EventEmitter.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/shell/request_reader.hpp"

namespace orvex::app {

// Answers one page call exactly once, from any thread: ok with the result as
// compact JSON text, or failed with the error as JSON text (normally a string).
using CommandReply = std::function<void(bool ok, std::string json)>;

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Takes the call over and answers it exactly once (a name that is no
  // command with "Command <name> not found").
  virtual void dispatch(CommandCall call, CommandReply reply) = 0;
};

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // Delivers `payload_json` (compact JSON) under `event` to the page's
  // listeners; callable from any thread; a failed delivery is dropped.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
};

}  // namespace orvex::app
