#include "support/command_stand_ins.hpp"

#include <fmt/format.h>

namespace orvex {

CommandStandIns::CommandStandIns() : bodies_(command_table().size()) {}

const CommandSpec* CommandStandIns::find_spec(std::string_view name) {
  const CommandSpec* spec = find_command(name);
  if (!spec) note_failure(fmt::format("no command is named {}", name));
  return spec;
}

// The first body for a row stays in place; a second one is dropped and recorded as a failure.
void CommandStandIns::store(const CommandSpec& spec, CommandBody body) {
  auto& slot = bodies_[command_index(spec)];
  if (slot) {
    note_failure(fmt::format("command {} has two stand-ins", spec.name));
    return;
  }
  slot = std::move(body);
}

// Later failures are ignored, so status() names the earliest mistake.
void CommandStandIns::note_failure(std::string text) {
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

StandInDispatcher::StandInDispatcher(SharedState shared, std::shared_ptr<const CommandStandIns> stand_ins,
                                     std::shared_ptr<app::EventEmitter> events, TaskLanes lanes,
                                     std::shared_ptr<app::ShellServices> shell)
    : Dispatcher(std::move(shared), std::move(events), std::move(lanes), std::move(shell)),
      stand_ins_(std::move(stand_ins)) {}

// For tests with a single poster: every lane is made from `post`.
StandInDispatcher::StandInDispatcher(SharedState shared, std::shared_ptr<const CommandStandIns> stand_ins,
                                     std::shared_ptr<app::EventEmitter> events, TaskPoster post,
                                     std::shared_ptr<app::ShellServices> shell)
    : StandInDispatcher(std::move(shared), std::move(stand_ins), std::move(events), TaskLanes::all_on(post),
                        std::move(shell)) {}

Result<std::string> StandInDispatcher::run_body(const CommandSpec& spec, const BodyCall& call) {
  const CommandBody* stand_in = stand_ins_ ? stand_ins_->find(spec) : nullptr;
  return stand_in ? (*stand_in)(call) : Dispatcher::run_body(spec, call);
}

Result<std::string> StandInDispatcher::run_while_held(const CommandSpec& spec, const BodyCall& call) {
  const CommandBody* stand_in = stand_ins_ ? stand_ins_->find(spec) : nullptr;
  return stand_in ? (*stand_in)(call) : Dispatcher::run_while_held(spec, call);
}

Result<std::unique_ptr<StudioCore>> stand_in_core(std::shared_ptr<app::EventEmitter> events,
                                                  StudioCoreOptions options,
                                                  const std::function<void(CommandStandIns&)>& add) {
  auto stand_ins = std::make_shared<CommandStandIns>();
  add(*stand_ins);
  if (auto status = stand_ins->status(); !status) return status.error();
  options.make_dispatcher = [stand_ins](SharedState shared, std::shared_ptr<app::EventEmitter> events,
                                        TaskLanes lanes, std::shared_ptr<app::ShellServices> shell) {
    return std::make_shared<StandInDispatcher>(std::move(shared), stand_ins, std::move(events), std::move(lanes),
                                               std::move(shell));
  };
  return StudioCore::create(std::move(events), std::move(options));
}

}  // namespace orvex
