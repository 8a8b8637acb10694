// The table of the page's commands: the rows of every family of
// app/commands/command_families.hpp, family after family, found by name.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "app/rows/command_row.hpp"
#include "base/result.hpp"

namespace orvex {

// Every command, family after family.
std::span<const CommandSpec> command_table();

// Exact, whole-string, case-sensitive match; no allocation.
const CommandSpec* find_command(std::string_view name);

// Position of a command in command_table().
std::size_t command_index(const CommandSpec& spec);

// Success, or the first fault of the rows: a name given twice, a row without
// its body, a body whose parameters do not fit its row. Start-up stops on it.
Result<void> check_command_rows(std::span<const CommandSpec> rows);

}  // namespace orvex
