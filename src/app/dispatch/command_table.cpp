/*
 * Joins the families' rows into one table built on first use, finds rows by linear search, and
 * checks a set of rows for faults.
 */
#include "app/dispatch/command_table.hpp"

#include <fmt/format.h>

#include <set>
#include <vector>

#include "app/commands/command_families.hpp"

namespace orvex {

std::span<const CommandSpec> command_table() {
  // Never changed once built, so pointers to its rows and their indexes stay good for the rest of
  // the run.
  static const std::vector<CommandSpec> table = [] {
    std::vector<CommandSpec> rows;
    for (CommandFamily family : kCommandFamilies) {
      auto family_rows = family();
      rows.insert(rows.end(), family_rows.begin(), family_rows.end());
    }
    return rows;
  }();
  return table;
}

const CommandSpec* find_command(std::string_view name) {
  for (const auto& spec : command_table()) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

std::size_t command_index(const CommandSpec& spec) {
  // Pointer distance: the row must be an element of the table itself, not a copy of one.
  return static_cast<std::size_t>(&spec - command_table().data());
}

Result<void> check_command_rows(std::span<const CommandSpec> rows) {
  std::set<std::string_view> names;
  for (const CommandSpec& row : rows) {
    if (!names.insert(row.name).second) return fail(fmt::format("command {} has two rows", row.name));
    if (!row.body) return fail(fmt::format("command {} has no body", row.name));
    if (auto fits = check_params(row, row.params); !fits) return fits;
  }
  return success();
}

}  // namespace orvex
