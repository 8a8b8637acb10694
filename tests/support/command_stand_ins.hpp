// Bodies that tests put in the place of rows' own: each is checked against
// its row as the row's own body is, and the tests' dispatcher
// (StandInDispatcher) runs it instead of the row's body; the core started
// with stand_in_core runs its calls through that dispatcher.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/command_table.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/studio_core.hpp"

namespace orvex {

class CommandStandIns {
 public:
  CommandStandIns();

  // Puts `body` in the place of the body of the command `name` after checking
  // its parameters against the row. A failure (no such command, a second
  // stand-in, parameters that do not fit) is kept: status() reports the first.
  template <class Body>
  void add(std::string_view name, Body body) {
    const CommandSpec* spec = find_spec(name);
    if (!spec) return;
    auto params = command_frame::describe_params<Body>();
    if (auto fits = check_params(*spec, params); !fits) {
      note_failure(fits.message());
      return;
    }
    store(*spec, command_frame::erase(std::move(body)));
  }

  // One erased body in the place of every row without a stand-in of its own.
  void add_for_the_rest(CommandBody body) { rest_ = std::move(body); }

  // Success, or the first failed stand-in.
  Result<void> status() const;

  // The stand-in of a command, or null when the row's own body runs.
  const CommandBody* find(const CommandSpec& spec) const;

 private:
  const CommandSpec* find_spec(std::string_view name);
  void store(const CommandSpec& spec, CommandBody body);
  void note_failure(std::string text);

  std::vector<CommandBody> bodies_;
  CommandBody rest_;
  std::optional<std::string> failure_;
};

// A dispatcher that runs the stand-ins in the place of their rows' bodies
// (without `stand_ins`, every row's own).
class StandInDispatcher final : public Dispatcher {
 public:
  StandInDispatcher(SharedState shared, std::shared_ptr<const CommandStandIns> stand_ins,
                    std::shared_ptr<app::EventEmitter> events, TaskLanes lanes,
                    std::shared_ptr<app::ShellServices> shell = nullptr);
  StandInDispatcher(SharedState shared, std::shared_ptr<const CommandStandIns> stand_ins,
                    std::shared_ptr<app::EventEmitter> events, TaskPoster post,
                    std::shared_ptr<app::ShellServices> shell = nullptr);

 private:
  Result<std::string> run_body(const CommandSpec& spec, const BodyCall& call) override;
  // A row's stand-in also answers in the place of its while_held body.
  Result<std::string> run_while_held(const CommandSpec& spec, const BodyCall& call) override;

  std::shared_ptr<const CommandStandIns> stand_ins_;
};

// StudioCore::create with `add`'s stand-ins in its dispatcher; a stand-in
// that does not fit its row fails before anything starts.
Result<std::unique_ptr<StudioCore>> stand_in_core(std::shared_ptr<app::EventEmitter> events,
                                                  StudioCoreOptions options,
                                                  const std::function<void(CommandStandIns&)>& add);

}  // namespace orvex
