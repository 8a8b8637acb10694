// The reader of the state file text: one pass from the first byte to the
// last, straight into AppState and its records by their tables
// (state/record_tables.hpp), over the token scanner (state/json_scanner).
// Only `config` values are held as JSON values.
//
// Object and array forms, unknown members skipped, duplicates refused,
// missing members settled at the closing brace. A filter kind is read whole
// first: its tag is judged where it stands, its other members are held as
// places in the text and read as the variant's members after the kind value
// (state/held_record_read.hpp), so every failure among them (wrong kind or
// range, repeated, missing, too few or too many elements) is placed where the
// reader stands once it has tried to close the filter that holds the kind:
// past the blank space after the kind value and, when the filter's closing
// brace (or bracket, in its array form) comes next, past that too. A number
// beyond the 32-bit float range is read as the largest finite value of its
// sign, with a warning naming the member.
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

// The arrays and objects that stand open around a source's `config` in the
// state file: the state, "scenes", the scene, "sources", the source.
inline constexpr int kLevelsAroundConfig = 5;

// Whether `config` may be stored as a source's config: what the state file's
// writer makes of it, read by this reader with the nesting budget left where
// a config stands in the file. A command checks a config from outside with it
// before it stores anything; the failure is the text the command answers.
Result<void> check_storable_config(const JsonValue& config);

}  // namespace orvex::state_json
