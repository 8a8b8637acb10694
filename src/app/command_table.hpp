// The 74 commands of the page: exact names, argument keys and types in the
// order in which they are read, whether the body receives SharedState, how it
// uses the media engine and whether it runs on the caller's thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "app/command_args.hpp"

namespace orvex {

// How a body uses the media engine. The dispatcher takes the engine lock the
// row names (shared for read, exclusive for write) before the body runs and
// holds it until the body returns; while the engine is absent the call answers
// "command not available: <name>" and the body does not run.
enum class EngineUse : std::uint8_t { none, read, write };

struct CommandSpec {
  std::string_view name;
  std::span<const ArgSpec> args;
  bool uses_shared = true;
  EngineUse engine = EngineUse::none;
  // Runs on the thread that delivers the call, before dispatch returns;
  // every other command runs as its own task on the pool.
  bool runs_inline = false;
};

inline constexpr std::size_t kCommandCount = 74;

std::span<const CommandSpec> command_table();

// Exact, whole-string, case-sensitive match; no allocation. Names shorter than
// 10 or longer than 29 bytes match nothing.
const CommandSpec* find_command(std::string_view name);

// Position of a command in command_table().
std::size_t command_index(const CommandSpec& spec);

}  // namespace orvex
