// Reading one request text from outside (a page message, a line of
// tools/orvex-cmd) into a JSON value, with the limits that keep a hostile text
// harmless: nesting deeper than kMaxRequestDepth is refused while scanning,
// before any value is built, and a raw NUL byte makes the text unreadable
// instead of silently ending it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "state/model.hpp"

namespace orvex {

inline constexpr std::size_t kMaxRequestDepth = 512;

struct ReadRequest {
  // The whole value; discarded when the text cannot be read.
  JsonValue value = JsonValue(JsonValue::value_t::discarded);
  // Why it cannot be read: "not a JSON value", "nested deeper than 512
  // levels", "a NUL byte in the text".
  std::string error;
  // The scalar members of the top-level object that were read before the
  // text failed (the call id, the token), so that a caller can still answer.
  JsonValue heads = JsonValue::object();

  bool ok() const { return error.empty(); }
};

ReadRequest read_request(std::string_view text);

}  // namespace orvex
