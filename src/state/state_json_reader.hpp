// The reader of the state file text: one pass from the first byte to the
// last, straight into AppState and its records by their tables
// (state/record_tables.hpp), over the token scanner (state/json_scanner).
// Only `config` values are held as JSON values.
#pragma once

#include <string_view>

#include "base/result.hpp"
#include "state/model.hpp"

namespace orvex::state_json {

// The same as AppState::from_json_text: the state, or the first failure as
// "<message> at line L column C".
Result<AppState> read_app_state(std::string_view text);

// One free JSON value by the same text rules (nesting budget, number kinds,
// object members in ascending key order, later repeats winning), as `config`
// is read. Failures carry the same positions.
Result<JsonValue> read_json_value(std::string_view text);

}  // namespace orvex::state_json
