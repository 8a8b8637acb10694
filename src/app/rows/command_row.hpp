// A row of the page's commands: the command's exact name, its argument keys
// and types in the order in which they are read, how it uses the media
// engine, on which lane it runs, and the body itself, whose parameters say
// whether it reaches SharedState. The rows are kept beside their bodies, one
// list per family of commands under src/app/commands/; the table
// (app/dispatch/command_table.hpp) is their union.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "app/rows/command_body.hpp"
#include "state/arg_readers.hpp"

namespace orvex {

// How a body uses the media engine. The dispatcher takes the engine lock the
// row names (shared for read, exclusive for write) before the body runs and
// holds it until the body returns; while the engine is absent the call answers
// "command not available: <name>" and the body does not run.
enum class EngineUse : std::uint8_t { none, read, write };

// Where a call's body runs, so that no call waits behind bodies of another kind.
enum class Lane : std::uint8_t {
  // The command pool; a row that locks the engine for writing runs instead on
  // the engine's own lane, one body at a time in the order of the calls, so
  // that calls waiting for the engine hold no pool thread.
  pool,
  // The thread that delivers the call, before dispatch returns.
  caller,
  // The reads the page repeats (status, figures): a lane of their own whose
  // bodies never wait on the engine's exclusive lock longer than a frame or
  // two: past that they are answered with the last answer the row gave.
  poll,
  // Bodies that can wait for seconds (a dry run, a sign-in, a dialog, a
  // probe of the encoders): a lane of their own with a bound on the calls in
  // flight; past it a call is answered at once with busy_text.
  slow,
};

// A check a row may make before its call joins a lane: it reads SharedState
// only, and a refusal is the call's answer at once, without waiting for the
// engine or for the calls queued on the engine's lane. The body still checks
// again under its own locks.
using CallGate = Result<void> (*)(const SharedState&);

// What a row that locks the engine for writing does the moment its call
// arrives, before it waits for the engine's lane: a step the engine can take
// without its lock (it says which), quick and never waiting for anything
// that lane holds. It runs on the thread that delivers the call; the body
// still runs in its turn.
using ArrivalStep = void (*)(const MediaEngine&, CallArrival) noexcept;

struct CommandSpec {
  std::string_view name;
  std::span<const ArgSpec> args;
  // Whether the body reaches SharedState: it takes const SharedState&, or the
  // row uses the engine the state holds. Derived from the body by command_row.
  bool uses_shared = true;
  EngineUse engine = EngineUse::none;
  Lane lane = Lane::pool;
  // The body and what its parameters are (checked against the row at start-up).
  BodyFunction body = nullptr;
  std::span<const command_frame::ParamInfo> params;
  CallGate gate = nullptr;
  // A poll's answer while a long exclusive operation holds the engine, made
  // without the engine's lock from what the engine tells that way (its
  // only parameter is const MediaEngine&); rows without one give their last
  // answer instead.
  BodyFunction while_held = nullptr;
  ArrivalStep at_arrival = nullptr;
};

// A row with its body, a plain function written as command_body.hpp describes.
template <auto Body>
constexpr CommandSpec command_row(std::string_view name, std::span<const ArgSpec> args, EngineUse engine,
                                  Lane lane = Lane::pool, CallGate gate = nullptr) {
  constexpr bool takes_shared = command_frame::takes(command_frame::kParamsOf<Body>, command_frame::ParamKind::shared);
  return {name, args, takes_shared || engine != EngineUse::none, engine, lane, &command_frame::call_function<Body>,
          command_frame::kParamsOf<Body>, gate};
}

// A poll row whose answer while the engine is held comes from WhileHeld.
template <auto Body, auto WhileHeld>
constexpr CommandSpec poll_row(std::string_view name, std::span<const ArgSpec> args) {
  constexpr auto held_params = command_frame::kParamsOf<WhileHeld>;
  static_assert(held_params.size() == 1 && held_params[0].kind == command_frame::ParamKind::engine_read,
                "an answer made while the engine is held takes the engine alone, read only");
  CommandSpec spec = command_row<Body>(name, args, EngineUse::read, Lane::poll);
  spec.while_held = &command_frame::call_function<WhileHeld>;
  return spec;
}

// A row that locks the engine for writing and takes AtArrival's step at once
// when its call arrives.
template <auto Body, ArrivalStep AtArrival>
constexpr CommandSpec write_row_with_arrival_step(std::string_view name, std::span<const ArgSpec> args) {
  CommandSpec spec = command_row<Body>(name, args, EngineUse::write);
  spec.at_arrival = AtArrival;
  return spec;
}

// Whether a body with these parameters fits the row; the error says where not.
Result<void> check_params(const CommandSpec& spec, std::span<const command_frame::ParamInfo> params);

}  // namespace orvex
