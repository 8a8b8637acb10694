// The single entry point of the page's command calls. A call's name is matched
// against the command table; auth_status runs at once on the caller's thread,
// every other command runs as an untracked task on the task pool. Arguments
// are read before the body starts; the body answers once with compact JSON or
// an error text.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/command_args.hpp"
#include "app/command_table.hpp"
#include "app/events.hpp"
#include "app/shared_state.hpp"
#include "app/shell_interfaces.hpp"
#include "base/result.hpp"

namespace orvex {

namespace app {
class ShellServices;
}

// What a call is answered with: on success the result value as compact JSON
// text; on failure the error text (the page receives it as a JSON string).
struct CommandOutcome {
  bool ok = false;
  std::string json;   // success: the value; failure: the text as a JSON string
  std::string error;  // failure: the text itself

  static CommandOutcome success(std::string json_value);
  static CommandOutcome failure(std::string text);
};

using ReplyFn = std::function<void(CommandOutcome)>;

// What a body receives. `shared` is the managed state; bodies whose table row
// says they do not use it must not touch it.
struct CommandContext {
  const CommandSpec& spec;
  const CommandArgs& args;
  const SharedState& shared;
  app::EventEmitter& events;
  // The window's hotkey registration and file dialog (empty without a window).
  app::ShellServices& shell;
};

// A body answers the success value as compact JSON text, or an error text.
using CommandBody = std::function<Result<std::string>(const CommandContext&)>;

// The bodies, registered by the subsystem that owns each command.
class CommandRegistry {
 public:
  // Fails for a name that is not one of the 72 commands, or one registered twice.
  Result<void> add(std::string_view name, CommandBody body);
  // The body of a command, or null while its subsystem has not registered one.
  const CommandBody* find(const CommandSpec& spec) const;

 private:
  std::array<CommandBody, kCommandCount> bodies_;
};

// Posts a task to the pool on which command bodies run.
using TaskPoster = std::function<void(std::function<void()>)>;

class Dispatcher {
 public:
  // Without `shell` the bodies see a shell with no window.
  Dispatcher(SharedState shared, std::shared_ptr<const CommandRegistry> registry, std::shared_ptr<app::EventEmitter> events,
             TaskPoster post, std::shared_ptr<app::ShellServices> shell = nullptr);

  // True when the name is a command: the call is taken over and `reply` is
  // called exactly once (inline for auth_status, from a pool thread for the
  // others). False for any other name: nothing is called and the caller
  // answers with command_not_found_text.
  bool dispatch(std::string_view name, JsonValue arguments, ReplyFn reply);

  // Reads the arguments and runs the body on the calling thread.
  CommandOutcome run(const CommandSpec& spec, const JsonValue& arguments);

  const SharedState& shared() const { return shared_; }
  app::EventEmitter& events() const { return *events_; }

 private:
  SharedState shared_;
  std::shared_ptr<const CommandRegistry> registry_;
  std::shared_ptr<app::EventEmitter> events_;
  TaskPoster post_;
  std::shared_ptr<app::ShellServices> shell_;
};

// The dispatcher as the window's command seam: the page's arguments arrive as
// JSON text (text that is not JSON reads as no arguments object).
class DispatcherRunner final : public app::CommandRunner {
 public:
  explicit DispatcherRunner(std::shared_ptr<Dispatcher> dispatcher) : dispatcher_(std::move(dispatcher)) {}
  bool dispatch(std::string name, std::string args_json, app::CommandReply reply) override;

 private:
  std::shared_ptr<Dispatcher> dispatcher_;
};

// The texts of the dispatcher's own failures.
std::string command_not_found_text(std::string_view name);
std::string missing_key_text(std::string_view command, std::string_view key);
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason);
std::string not_available_text(std::string_view command);

// Compact JSON helpers for bodies.
std::string json_null();
std::string json_string(std::string_view text);

}  // namespace orvex
