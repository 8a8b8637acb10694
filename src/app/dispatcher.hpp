// The single entry point of the page's command calls. A call's name is matched
// against the command table; a row marked inline (auth_status) runs at once on
// the caller's thread, every other command runs as an untracked task on the
// task pool. In the task: the arguments are read in table order, then the
// engine lock that the row names is taken (or the call answers "command not
// available: <name>" while there is no engine), then the body runs and
// answers once with compact JSON or an error text. The engine lock is taken
// before the body can touch AppState, so the order engine before AppState
// holds for every body.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/command_args.hpp"
#include "app/command_registry.hpp"
#include "app/command_table.hpp"
#include "app/events.hpp"
#include "app/shared_state.hpp"
#include "app/shell_interfaces.hpp"
#include "base/result.hpp"

namespace orvex {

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

// Posts a task to the pool on which command bodies run.
using TaskPoster = std::function<void(std::function<void()>)>;

class Dispatcher {
 public:
  // Without `shell` the bodies see a shell with no window.
  Dispatcher(SharedState shared, std::shared_ptr<const CommandRegistry> registry, std::shared_ptr<app::EventEmitter> events,
             TaskPoster post, std::shared_ptr<app::ShellServices> shell = nullptr);

  // True when the name is a command: the call is taken over and `reply` is
  // called exactly once (inline for rows that run inline, from a pool thread
  // for the others). False for any other name: nothing is called and the caller
  // answers with command_not_found_text.
  bool dispatch(std::string_view name, JsonValue arguments, ReplyFn reply);

  // Reads the arguments, takes the row's engine lock and runs the body on the
  // calling thread.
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

// A text as a JSON string.
std::string json_string(std::string_view text);

}  // namespace orvex
