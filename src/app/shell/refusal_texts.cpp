/*
 * Builds the fixed wordings that answer a refused call, and quotes a text as JSON. The functions
 * keep no state.
 */
#include "app/shell/refusal_texts.hpp"

#include <fmt/format.h>

#include "state/json_text.hpp"

namespace orvex {

std::string json_string(std::string_view text) {
  std::string out;
  // Two more bytes leave room for the quotes; escapes can outgrow the reserve, which costs only a
  // reallocation.
  out.reserve(text.size() + 2);
  json_text::append_string(out, text);
  return out;
}

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

// The text the page sees for an absent argument, as the page's command call describes it.
std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

// The text names the key before the command, the reverse of the parameters, so the two are passed
// swapped.
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string not_available_text(std::string_view command) { return fmt::format("command not available: {}", command); }

std::string busy_text(std::string_view command, std::size_t limit) {
  return fmt::format("busy: {} slow commands are already running; try {} again when one has answered", limit, command);
}

}  // namespace orvex
