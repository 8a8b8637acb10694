/*
 * Turns a body's answered value into the reply's JSON text.
 */
#include "app/rows/command_body.hpp"

#include "state/json_text.hpp"

namespace orvex::command_frame {

std::string reply_text(const std::string& text) {
  std::string out;
  // Two more for the quotes; escapes can still make it grow.
  out.reserve(text.size() + 2);
  json_text::append_string(out, text);
  return out;
}

std::string reply_text(const std::optional<std::string>& text) { return text ? reply_text(*text) : reply_null(); }

// Invalid UTF-8 is replaced, where the default handler would throw.
std::string reply_text(const JsonValue& value) { return value.dump(-1, ' ', false, JsonValue::error_handler_t::replace); }

}  // namespace orvex::command_frame
