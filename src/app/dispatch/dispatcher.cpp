/*
 * Takes a page call from arrival to its single reply. dispatch() finds the row and picks a lane;
 * the task there reads the arguments, takes the engine lock the row asks for and runs the body.
 * State saves made by the body are collected and waited for after the locks are released, and only
 * then is the reply sent. Tasks capture the dispatcher by its bare pointer, so it must outlive
 * whatever its lanes still hold.
 */
#include "app/dispatch/dispatcher.hpp"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <variant>

#include "app/shell/shell_services.hpp"

namespace orvex {

CommandOutcome CommandOutcome::success(std::string json_value) { return {true, std::move(json_value), {}}; }

// The braces evaluate left to right, so the JSON form is made before the text is moved away.
CommandOutcome CommandOutcome::failure(std::string text) { return {false, json_string(text), std::move(text)}; }

TaskLanes TaskLanes::all_on(const TaskPoster& post) { return TaskLanes{post, post, post, post}; }

Dispatcher::Dispatcher(SharedState shared, std::shared_ptr<app::EventEmitter> events, TaskLanes lanes,
                       std::shared_ptr<app::ShellServices> shell)
    : shared_(std::move(shared)),
      events_(std::move(events)),
      lanes_(std::move(lanes)),
      shell_(std::move(shell)),
      last_answers_(command_table().size()) {
  // The bodies get references to both objects, so a null pointer is replaced here by a default
  // one.
  if (!events_) events_ = std::make_shared<NullEventEmitter>();
  if (!shell_) shell_ = std::make_shared<app::ShellServices>();
}

Dispatcher::Dispatcher(SharedState shared, std::shared_ptr<app::EventEmitter> events, TaskPoster post,
                       std::shared_ptr<app::ShellServices> shell)
    : Dispatcher(std::move(shared), std::move(events), TaskLanes::all_on(post), std::move(shell)) {}

namespace {

// Blocks until the pending save is written. A failed write turns a success into a failure, so the
// page is not told that a change was kept when it was not.
CommandOutcome with_save_written(CommandOutcome outcome, PendingStateSaves& save) {
  if (!save.any()) return outcome;
  auto written = save.wait();
  // A body that failed after saving keeps its own text; the change it kept in
  // memory is written all the same.
  if (!written && outcome.ok) return CommandOutcome::failure(written.message());
  return outcome;
}

}  // namespace

Result<std::string> Dispatcher::run_body(const CommandSpec& spec, const BodyCall& call) { return spec.body(call); }
Result<std::string> Dispatcher::run_while_held(const CommandSpec& spec, const BodyCall& call) {
  return spec.while_held(call);
}

void Dispatcher::dispatch(CommandCall call, ReplyFn reply) {
  const CallArrival arrival{std::chrono::steady_clock::now()};
  if (call.refusal) {
    reply(CommandOutcome::failure(std::move(*call.refusal)));
    return;
  }
  const CommandSpec* spec = find_command(call.name);
  if (!spec) {
    reply(CommandOutcome::failure(command_not_found_text(call.name)));
    return;
  }
  JsonValue arguments = std::move(call.args);
  switch (spec->lane) {
    // The caller and slow lanes leave the switch here, so a gate or an arrival step takes effect
    // only on rows of the poll and pool lanes.
    case Lane::caller:
      reply(run(*spec, arguments, arrival));
      return;
    case Lane::slow:
      // The place is taken first and tested after, so two calls cannot both take the last one.
      // With a limit of 2, the first two calls see 0 and 1 and run; a third sees 2, gives its
      // place back and is told the lane is busy.
      if (slow_in_flight_.fetch_add(1) >= lanes_.slow_limit) {
        slow_in_flight_.fetch_sub(1);
        reply(CommandOutcome::failure(busy_text(spec->name, lanes_.slow_limit)));
        return;
      }
      lanes_.slow([this, spec, arrival, arguments = std::move(arguments), reply = std::move(reply)]() mutable {
        CommandOutcome outcome = run(*spec, arguments, arrival);
        // Given back before the reply, so a caller that sends its next slow call on receiving the
        // answer does not find its own place still taken.
        slow_in_flight_.fetch_sub(1);
        reply(std::move(outcome));
      });
      return;
    case Lane::poll:
    case Lane::pool:
      break;
  }
  // A poll row stays on the poll lane even if it writes to the engine, and then waits for its save
  // there.
  const bool engine_lane = spec->lane != Lane::poll && spec->engine == EngineUse::write;
  const TaskPoster& post = spec->lane == Lane::poll ? lanes_.polls : engine_lane ? lanes_.engine_writes : lanes_.pool;
  if (spec->gate) {
    // The gate reads the state on the pool, not on the thread that delivers
    // the calls (the window's), and the call joins its lane once it passed.
    lanes_.pool([this, spec, lane = &post, engine_lane, arrival, arguments = std::move(arguments),
                 reply = std::move(reply)]() mutable {
      if (auto open = spec->gate(shared_); !open) {
        reply(CommandOutcome::failure(open.message()));
        return;
      }
      take_arrival_step(*spec, arrival);
      (*lane)([this, spec, engine_lane, arrival, arguments = std::move(arguments), reply = std::move(reply)]() mutable {
        answer(run_keeping_save(*spec, arguments, arrival), engine_lane, std::move(reply));
      });
    });
    return;
  }
  // Runs on the delivering thread before the task is queued, so the step does not wait for work
  // already in the lane.
  take_arrival_step(*spec, arrival);
  post([this, spec, engine_lane, arrival, arguments = std::move(arguments), reply = std::move(reply)]() mutable {
    answer(run_keeping_save(*spec, arguments, arrival), engine_lane, std::move(reply));
  });
}

void Dispatcher::take_arrival_step(const CommandSpec& spec, CallArrival arrival) {
  if (!spec.at_arrival || spec.engine != EngineUse::write) return;
  // The slot is filled once at start-up and never emptied; the step takes
  // no engine lock.
  EngineSlot* slot = shared_.engine.get();
  if (!slot || !slot->present()) return;
  spec.at_arrival(*slot->get(), arrival);
}

void Dispatcher::answer(Ran ran, bool on_engine_lane, ReplyFn reply) {
  if (!ran.save.any() || !on_engine_lane) {
    reply(with_save_written(std::move(ran.outcome), ran.save));
    return;
  }
  // Waiting for the disk moves to the pool, so the engine lane can start its next command
  // meanwhile. Elsewhere the wait happens in place.
  lanes_.pool([ran = std::make_shared<Ran>(std::move(ran)), reply = std::move(reply)]() mutable {
    reply(with_save_written(std::move(ran->outcome), ran->save));
  });
}

CommandOutcome Dispatcher::run(const CommandSpec& spec, const JsonValue& arguments) {
  return run(spec, arguments, CallArrival{std::chrono::steady_clock::now()});
}

CommandOutcome Dispatcher::run(const CommandSpec& spec, const JsonValue& arguments, CallArrival arrival) {
  Ran ran = run_keeping_save(spec, arguments, arrival);
  return with_save_written(std::move(ran.outcome), ran.save);
}

Dispatcher::Ran Dispatcher::run_keeping_save(const CommandSpec& spec, const JsonValue& arguments, CallArrival arrival) {
  DeferredStateSaves saves;
  // The engine lock is released when this returns, so the wait for the saves taken below never
  // holds up other users of the engine.
  CommandOutcome outcome = run_under_locks(spec, arguments, arrival);
  return Ran{std::move(outcome), saves.take()};
}

CommandOutcome Dispatcher::run_under_locks(const CommandSpec& spec, const JsonValue& arguments, CallArrival arrival) {
  // Read before any lock, so a call with bad arguments fails at once even while the engine is
  // busy.
  auto read = read_command_args(spec.args, arguments);
  if (auto* failure = std::get_if<ArgFailure>(&read)) {
    return CommandOutcome::failure(failure->missing ? missing_key_text(spec.name, failure->key)
                                                    : invalid_args_text(spec.name, failure->key, failure->reason));
  }
  const auto& args = std::get<std::vector<ArgValue>>(read);
  // The row's body, or its answer made while the engine is held.
  auto answer_with = [&](bool held, MediaEngine* engine) {
    try {
      BodyCall body_call{engine, shared_, *events_, *shell_, args, arrival};
      auto result = held ? run_while_held(spec, body_call) : run_body(spec, body_call);
      if (!result) return CommandOutcome::failure(result.message());
      return CommandOutcome::success(std::move(*result));
    } catch (const std::exception& e) {
      // A body that throws still answers once, so the page's call never hangs.
      return CommandOutcome::failure(fmt::format("command {} failed: {}", spec.name, e.what()));
    }
  };
  auto answer = [&](MediaEngine* engine) { return answer_with(false, engine); };
  if (spec.engine == EngineUse::none) return answer(nullptr);
  EngineSlot* slot = shared_.engine.get();
  // The slot is filled once at start-up and never emptied, so its presence
  // can be checked before waiting for the lock.
  if (!slot || !slot->present()) return CommandOutcome::failure(not_available_text(spec.name));
  if (spec.engine == EngineUse::read && spec.lane == Lane::poll) {
    // Deferred, so that the timed attempt below is the first try at the lock.
    std::shared_lock lock(slot->mutex(), std::defer_lock);
    std::size_t row = command_index(spec);
    if (!lock.try_lock_for(EngineSlot::kReaderPatience)) {
      // A long exclusive operation holds the engine: the page's poll gets
      // what the row can tell without the lock, or else its last answer,
      // rather than waiting for it to end.
      if (spec.while_held) return answer_with(true, slot->get());
      {
        // The inner scope drops this mutex before the blocking lock below. Held across it, it
        // would keep other polls from their stored answers for as long as the engine is busy.
        std::lock_guard last(last_answers_mutex_);
        if (last_answers_[row]) return *last_answers_[row];
      }
      // No earlier success to repeat, so this poll has to wait the operation out.
      lock.lock();
    }
    CommandOutcome outcome = answer(slot->get());
    // Only successes are stored: a failure goes to its own caller and leaves the last good answer
    // in place for a later busy spell.
    if (outcome.ok) {
      std::lock_guard last(last_answers_mutex_);
      last_answers_[row] = outcome;
    }
    return outcome;
  }
  if (spec.engine == EngineUse::read) {
    // Shared with other readers, but without a time limit: outside the poll lane a read waits for
    // a writer to finish.
    std::shared_lock lock(slot->mutex());
    return answer(slot->get());
  }
  std::unique_lock lock(slot->mutex());
  return answer(slot->get());
}

void DispatcherRunner::dispatch(CommandCall call, app::CommandReply reply) {
  // Only the flag and the JSON are passed on; for a failure the JSON is already the error text as
  // a JSON string.
  dispatcher_->dispatch(std::move(call),
                        [reply = std::move(reply)](CommandOutcome o) { reply(o.ok, std::move(o.json)); });
}

}  // namespace orvex
