// The 72 commands of the page: exact names, argument keys and types in the
// order in which they are read, and whether the body receives SharedState.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "app/command_args.hpp"

namespace orvex {

struct CommandSpec {
  std::string_view name;
  std::span<const ArgSpec> args;
  bool uses_shared = true;
};

inline constexpr std::size_t kCommandCount = 72;

std::span<const CommandSpec> command_table();

// Exact, whole-string, case-sensitive match; no allocation. Names shorter than
// 10 or longer than 29 bytes match nothing.
const CommandSpec* find_command(std::string_view name);

// Position of a command in command_table().
std::size_t command_index(const CommandSpec& spec);

}  // namespace orvex
