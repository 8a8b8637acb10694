// Reading one request text from outside (a page message, a line of
// tools/orvex-cmd) into a JSON value, with the limits that keep a hostile text
// harmless: nesting deeper than kMaxRequestDepth is refused while scanning,
// before any value is built, a raw NUL byte makes the text unreadable
// instead of silently ending it, and a member named twice in one object is
// refused rather than taken as its last value.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "state/model.hpp"

namespace orvex {

inline constexpr std::size_t kMaxRequestDepth = 512;

struct ReadRequest {
  // The whole value; discarded when the text cannot be read.
  JsonValue value = JsonValue(JsonValue::value_t::discarded);
  // Why it cannot be read: "not a JSON value", "nested deeper than 512
  // levels", "a NUL byte in the text", "repeated key `cmd`" (a member named
  // twice in one object outside the arguments).
  std::string error;
  // A member named twice in one object inside "args" (the value keeps the
  // later one): `arg` is the argument under which it stands (the member
  // itself when the argument key is the one repeated). The text is readable;
  // the command is refused with repeated_arg_text.
  struct RepeatedArg {
    std::string arg;
    std::string member;
  };
  std::optional<RepeatedArg> repeated_arg;
  // The scalar members of the top-level object that were read before the
  // text failed (the call id, the token), so that a caller can still answer.
  JsonValue heads = JsonValue::object();

  bool ok() const { return error.empty(); }
};

// A repeated member is noticed while scanning, as nlohmann's value keeps only
// the last of them.
ReadRequest read_request(std::string_view text);

// "invalid args `target` for command `start_stream`: repeated key `label`".
std::string repeated_arg_text(std::string_view command, const ReadRequest::RepeatedArg& repeated);

// One command call as a request names it: the command, its arguments (the
// request's own value, handed on as it was read) and, when a member inside
// the arguments is named twice, the refusal that answers the call.
struct CommandCall {
  CommandCall() = default;
  CommandCall(std::string name_, JsonValue args_, std::optional<std::string> refusal_ = std::nullopt)
      : name(std::move(name_)), args(std::move(args_)), refusal(std::move(refusal_)) {}

  std::string name;
  JsonValue args = JsonValue::object();
  std::optional<std::string> refusal;
};

// The call of a readable request: the name under `name_key` and "args" (an
// empty object when absent), moved out of `read`. Fails with "not a JSON
// object" or "\"<name_key>\" must be a string".
Result<CommandCall> take_command_call(ReadRequest& read, std::string_view name_key);

}  // namespace orvex
