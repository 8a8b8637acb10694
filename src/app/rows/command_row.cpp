/*
 * Checks that a command body's parameters fit the row it belongs to, and says in words where they
 * do not. One pass over the parameters compares them with the row's arguments and its use of the
 * engine and SharedState; what the row still expects after the last parameter is checked at the
 * end. The first mismatch ends the check, and the outer function puts the command's name in front
 * of it.
 */
#include "app/rows/command_row.hpp"

#include <fmt/format.h>

#include <string>

namespace orvex {

namespace {

using command_frame::ParamInfo;
using command_frame::ParamKind;

std::string_view given_name(ParamKind kind) {
  switch (kind) {
    case ParamKind::engine_write: return "MediaEngine&";
    case ParamKind::engine_read: return "const MediaEngine&";
    case ParamKind::shared: return "const SharedState&";
    case ParamKind::events: return "app::EventEmitter&";
    case ParamKind::shell: return "app::ShellServices&";
    case ParamKind::arrival: return "CallArrival";
    default: return "an argument";
  }
}

std::string row_arguments(const CommandSpec& spec) {
  std::string out;
  for (const ArgSpec& arg : spec.args) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{}: {}", arg.key, arg_type_name(arg.type));
  }
  // A row without arguments thus reads "0 argument(s) (none)" in a message, not an empty bracket.
  return out.empty() ? "none" : out;
}

Result<void> check_params_in_order(const CommandSpec& spec, std::span<const ParamInfo> params) {
  bool engine = false, shared = false, events = false, shell = false, arrival = false;
  // Index of the next row argument to match, which is also the number the body has taken so far.
  std::size_t arg = 0;
  for (std::size_t i = 0; i < params.size(); ++i) {
    const ParamInfo& p = params[i];
    std::size_t position = i + 1;
    if (p.kind == ParamKind::argument) {
      // Has to come before spec.args is indexed: with two row arguments, a third argument
      // parameter arrives with arg at 2 and is refused here.
      if (arg >= spec.args.size())
        return fail(fmt::format("the row reads {} argument(s) ({}), the body takes more", spec.args.size(),
                                row_arguments(spec)));
      const ArgSpec& expected = spec.args[arg];
      if (expected.type != p.arg_type)
        return fail(fmt::format("argument {} is {}, the body's parameter {} takes {}", expected.key,
                                arg_type_name(expected.type), position, arg_type_name(p.arg_type)));
      ++arg;
      continue;
    }
    if (arg > 0)
      return fail(fmt::format("parameter {} ({}) comes after an argument; what the frame gives comes first", position,
                              given_name(p.kind)));
    // Both engine kinds share one flag, so in a row that writes, MediaEngine& followed by const
    // MediaEngine& is refused as given twice.
    bool* seen = p.kind == ParamKind::shared   ? &shared
                 : p.kind == ParamKind::events ? &events
                 : p.kind == ParamKind::shell  ? &shell
                 : p.kind == ParamKind::arrival ? &arrival
                                               : &engine;
    if (*seen) return fail(fmt::format("parameter {} ({}) is given twice", position, given_name(p.kind)));
    *seen = true;
    switch (p.kind) {
      case ParamKind::engine_write:
        if (spec.engine == EngineUse::none)
          return fail(fmt::format("the row uses no engine, parameter {} takes MediaEngine&", position));
        if (spec.engine == EngineUse::read)
          return fail("the row takes the engine's shared lock: its body takes const MediaEngine&");
        break;
      case ParamKind::engine_read:
        if (spec.engine == EngineUse::none)
          return fail(fmt::format("the row uses no engine, parameter {} takes const MediaEngine&", position));
        if (spec.engine == EngineUse::write)
          return fail("the row takes the engine's exclusive lock: its body takes MediaEngine&");
        break;
      case ParamKind::shared:
        // The rule runs one way: a body may leave out SharedState although the row gives it, as
        // command_row sets uses_shared for rows that merely use the engine.
        if (!spec.uses_shared) return fail("the row gives no SharedState");
        break;
      default:
        break;
    }
  }
  // Surplus arguments were refused in the loop, so only a shortfall is left: two in the row and
  // one taken ends with arg at 1.
  if (arg < spec.args.size())
    return fail(fmt::format("the row reads {} argument(s) ({}), the body takes {}", spec.args.size(),
                            row_arguments(spec), arg));
  if (spec.engine != EngineUse::none && !engine)
    return fail(fmt::format("the row locks the engine for {}, the body takes no engine",
                            spec.engine == EngineUse::read ? "reading (const MediaEngine&)" : "writing (MediaEngine&)"));
  return success();
}

}  // namespace

Result<void> check_params(const CommandSpec& spec, std::span<const command_frame::ParamInfo> params) {
  auto fits = check_params_in_order(spec, params);
  if (!fits) return fail(fmt::format("body of {} does not fit its row: {}", spec.name, fits.message()));
  return success();
}

}  // namespace orvex
