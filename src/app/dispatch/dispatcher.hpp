// The single entry point of the command calls (the page's, orvex-cmd's). A call's name is matched
// against the command table and its body runs on the row's lane (see Lane):
// auth_status at once on the caller's thread, the reads the page repeats on
// the poll lane, the bodies that can wait for seconds on the slow lane (at
// most kSlowLaneLimit calls in flight, past that answered "busy"), the rows
// that lock the engine for writing one at a time on the engine lane, every
// other command on the task pool. The moment the call is taken is its
// arrival (CallArrival), which bodies that ask for it are given however long
// the call then waits; a row with an ArrivalStep takes that step at once,
// before it joins its lane. In the task: the arguments are read in
// table order, then the engine lock that the row names is taken (or the call
// answers "command not available: <name>" while there is no engine), then the
// body runs and answers once with compact JSON or an error text. The engine
// lock is taken before the body can touch AppState, so the order engine before
// AppState holds for every body. What the body saves is written on a writer
// thread of the call's from the moment it saves, while the body goes on with
// the engine's part, and no lock of the body's is taken there, so that no call
// waits behind a save that waits for the state file and a call that both saves
// and changes the engine takes the longer of the two, not their sum. The call
// is answered once the body and that write are done (for an engine-lane row
// on the pool), with the write's error when the body succeeded.
//
// The answers of a call that does not get to its body, or whose body fails
// outside its own texts: "Command <name> not found"; "command <name> missing
// required key <key>" (also for arguments that are not an object); "invalid
// args `<key>` for command `<name>`: <reader's message>"; "command not
// available: <name>"; "command <name> failed: <what>" for a body that throws.
// The poll lane has two threads; the slow lane kSlowLaneLimit threads.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/arg_readers.hpp"
#include "app/dispatch/command_table.hpp"
#include "app/shell/events.hpp"
#include "app/shell/refusal_texts.hpp"
#include "app/shell/request_reader.hpp"
#include "app/shared_state.hpp"
#include "app/shell/shell_interfaces.hpp"
#include "base/result.hpp"
#include "state/state_file.hpp"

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

// Calls of the slow lane in flight at most; the slow lane has this many threads.
inline constexpr std::size_t kSlowLaneLimit = 8;

// The posters of the lanes that run on threads.
struct TaskLanes {
  TaskPoster pool;
  TaskPoster engine_writes;  // runs one task at a time, in order
  TaskPoster polls;
  TaskPoster slow;
  std::size_t slow_limit = kSlowLaneLimit;

  // Every lane on the one poster.
  static TaskLanes all_on(const TaskPoster& post);
};

class Dispatcher {
 public:
  // Without `shell` the bodies see a shell with no window.
  Dispatcher(SharedState shared, std::shared_ptr<app::EventEmitter> events, TaskLanes lanes,
             std::shared_ptr<app::ShellServices> shell = nullptr);
  // Every lane on `post`.
  Dispatcher(SharedState shared, std::shared_ptr<app::EventEmitter> events, TaskPoster post,
             std::shared_ptr<app::ShellServices> shell = nullptr);
  virtual ~Dispatcher() = default;
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Takes the call over and calls `reply` exactly once: at once with the
  // call's refusal or command_not_found_text for a name that is no command,
  // inline for rows of the caller's lane and for a slow call past the bound,
  // from a lane's thread for the others.
  void dispatch(CommandCall call, ReplyFn reply);

  // Reads the arguments, takes the row's engine lock and runs the body on the
  // calling thread. A poll-lane read waits at most kPollPatience for the
  // shared lock and then gives the row's last answer, if it has one. The
  // state the body saves is written on a thread of its own while the body
  // goes on (see DeferredStateSaves), and the answer waits for both; a write
  // that fails turns a success into its error.
  CommandOutcome run(const CommandSpec& spec, const JsonValue& arguments);
  // The same for a call that arrived at `arrival` (what bodies that take
  // CallArrival are given).
  CommandOutcome run(const CommandSpec& spec, const JsonValue& arguments, CallArrival arrival);

  const SharedState& shared() const { return shared_; }
  app::EventEmitter& events() const { return *events_; }

 protected:
  // The body of a call, under the row's engine lock: the row's own (tests
  // put other bodies in its place).
  virtual Result<std::string> run_body(const CommandSpec& spec, const BodyCall& call);
  // A poll's answer without the engine's lock while another call holds it:
  // the row's while_held body (tests put other bodies in its place).
  virtual Result<std::string> run_while_held(const CommandSpec& spec, const BodyCall& call);

 private:
  // A body's answer and the saves it made, still being written.
  struct Ran {
    CommandOutcome outcome;
    PendingStateSaves save;
  };
  Ran run_keeping_save(const CommandSpec& spec, const JsonValue& arguments, CallArrival arrival);
  // The arguments, the row's engine lock and the body.
  CommandOutcome run_under_locks(const CommandSpec& spec, const JsonValue& arguments, CallArrival arrival);
  // The row's step at its call's arrival, without the engine's lock.
  void take_arrival_step(const CommandSpec& spec, CallArrival arrival);
  // Waits for the saves' writes, then answers; from the pool when the call
  // ran on the engine lane, so that no later call there waits for the state file.
  void answer(Ran ran, bool on_engine_lane, ReplyFn reply);

  SharedState shared_;
  std::shared_ptr<app::EventEmitter> events_;
  TaskLanes lanes_;
  std::shared_ptr<app::ShellServices> shell_;
  std::atomic<std::size_t> slow_in_flight_{0};
  // The last successful answer of each poll-lane row that reads the engine.
  std::mutex last_answers_mutex_;
  std::vector<std::optional<CommandOutcome>> last_answers_;
};

// The dispatcher as the window's command seam.
class DispatcherRunner final : public app::CommandRunner {
 public:
  explicit DispatcherRunner(std::shared_ptr<Dispatcher> dispatcher) : dispatcher_(std::move(dispatcher)) {}
  void dispatch(CommandCall call, app::CommandReply reply) override;

 private:
  std::shared_ptr<Dispatcher> dispatcher_;
};

}  // namespace orvex
