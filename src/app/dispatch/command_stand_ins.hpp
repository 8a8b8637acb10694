// Bodies that tests put in the place of rows' own: each is checked against
// its row as the row's own body is, and the dispatcher runs it instead of the
// row's body. The studio itself runs none.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/command_table.hpp"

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

}  // namespace orvex
