/*
 * Keeps one optional replacement body per row of the command table, found by the row's index, with
 * a shared fallback behind them.
 */
#include "app/dispatch/command_stand_ins.hpp"

#include <fmt/format.h>

namespace orvex {

CommandStandIns::CommandStandIns() : bodies_(command_table().size()) {}

const CommandSpec* CommandStandIns::find_spec(std::string_view name) {
  const CommandSpec* spec = find_command(name);
  if (!spec) note_failure(fmt::format("no command is named {}", name));
  return spec;
}

void CommandStandIns::store(const CommandSpec& spec, CommandBody body) {
  auto& slot = bodies_[command_index(spec)];
  if (slot) {
    note_failure(fmt::format("command {} has two stand-ins", spec.name));
    return;
  }
  slot = std::move(body);
}

void CommandStandIns::note_failure(std::string text) {
  // Later failures are dropped, so status() names the earliest.
  if (!failure_) failure_ = std::move(text);
}

Result<void> CommandStandIns::status() const {
  if (failure_) return fail(*failure_);
  return success();
}

const CommandBody* CommandStandIns::find(const CommandSpec& spec) const {
  const auto& slot = bodies_[command_index(spec)];
  if (slot) return &slot;
  return rest_ ? &rest_ : nullptr;
}

}  // namespace orvex
