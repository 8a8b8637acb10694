// The argument-reading table shared by the direct dispatcher tests and the
// tests through tools/orvex-cmd.
#pragma once

#include <array>

namespace orvex::test {

// Lists command calls as a command name, raw JSON arguments and the exact failure text expected,
// so that tests taking different routes to the argument readers are held to one set of answers. A
// row makes sense as a whole: the name is looked up first, then the arguments are read, and the
// first one that fails supplies the text. For example, the `add_source` row with a number as
// `sceneId`, an unknown `kind` and a numeric `name` expects just the complaint about `sceneId`.
// The rows are constant data and share no state, so they can run in any order.
struct ArgCase {
  // Matched byte for byte: a capital letter or a trailing space makes another name. The unknown
  // name is echoed unchanged, which is why the texts for `get_scenes ` and for the empty name hold
  // two spaces before "not found".
  const char* cmd;
  // Kept as text because the spelling of a number matters: 30 is accepted as `fps`, while 30.0 and
  // 3e1 are both read as floats, described as `30.0` and refused. The text need not be an object:
  // an array given to `delete_scene` counts as lacking the key, and `stop_stream`, whose row
  // expects no failure, accepts a bare string.
  const char* args;   // JSON text
  // Compared as a whole, so backticks, spaces and capitals count: an unknown command starts with
  // "Command", a missing key with "command". Test for null before making a std::string of it,
  // since constructing one from a null pointer is undefined.
  const char* error;  // the whole failure text, or nullptr when the arguments are accepted
};

// Number rows sit at the edges of their types: 256 is one past u8, 4294967296 one past u32, and
// -2147483648 is accepted as i32 where -2147483649 is not. For f32 the integer 3 is fine, but 1e39
// exceeds the largest finite value, about 3.4e38, and is refused rather than clamped. Null differs
// from absence: `config` may be null but not left out, while a null `transform` is a type error.
// Unknown keys such as `extra` are ignored. Faults inside a structured argument are reported under
// the outer argument's name.
inline constexpr ArgCase kArgCases[] = {
    {"get_scenes", "{}", nullptr},
    {"Get_scenes", "{}", "Command Get_scenes not found"},
    {"get_scenes ", "{}", "Command get_scenes  not found"},
    {"get_scene", "{}", "Command get_scene not found"},
    {"", "{}", "Command  not found"},
    {"delete_scene", "{}",
     "command delete_scene missing required key sceneId"},
    {"delete_scene", "[\"x\"]",
     "command delete_scene missing required key sceneId"},
    {"delete_scene", "{\"sceneId\":null}",
     "invalid args `sceneId` for command `delete_scene`: invalid type: null, expected a string"},
    {"add_source", "{\"sceneId\":5,\"kind\":\"bogus\",\"name\":7}",
     "invalid args `sceneId` for command `add_source`: invalid type: integer `5`, expected a string"},
    {"start_preview", "{\"sceneId\":\"s\",\"fps\":256,\"previewWidth\":0}",
     "invalid args `fps` for command `start_preview`: invalid value: integer `256`, expected u8"},
    {"start_preview", "{\"sceneId\":\"s\",\"fps\":-1,\"previewWidth\":0}",
     "invalid args `fps` for command `start_preview`: invalid value: integer `-1`, expected u8"},
    {"start_preview", "{\"sceneId\":\"s\",\"fps\":30.5,\"previewWidth\":0}",
     "invalid args `fps` for command `start_preview`: invalid type: floating point `30.5`, expected u8"},
    {"start_preview", "{\"sceneId\":\"s\",\"fps\":30.0,\"previewWidth\":0}",
     "invalid args `fps` for command `start_preview`: invalid type: floating point `30.0`, expected u8"},
    {"start_preview", "{\"sceneId\":\"s\",\"fps\":3e1,\"previewWidth\":0}",
     "invalid args `fps` for command `start_preview`: invalid type: floating point `30.0`, expected u8"},
    {"start_preview", "{\"sceneId\":\"s\",\"fps\":30,\"previewWidth\":0}", nullptr},
    {"start_preview", "{\"sceneId\":\"s\",\"fps\":30,\"previewWidth\":4294967296}",
     "invalid args `previewWidth` for command `start_preview`: invalid value: integer `4294967296`, expected u32"},
    {"start_preview", "{\"sceneId\":\"s\",\"fps\":30}",
     "command start_preview missing required key "
     "previewWidth"},
    {"set_source_audio_gain", "{\"sourceId\":\"x\",\"gainDb\":3}", nullptr},
    {"set_source_audio_gain", "{\"sourceId\":\"x\",\"gainDb\":3.5}", nullptr},
    {"set_source_audio_gain", "{\"sourceId\":\"x\",\"gainDb\":\"3\"}",
     "invalid args `gainDb` for command `set_source_audio_gain`: invalid type: string \"3\", expected f32"},
    {"set_source_audio_gain", "{\"sourceId\":\"x\",\"gainDb\":1e39}",
     "invalid args `gainDb` for command `set_source_audio_gain`: invalid value: floating point `1e+39`, expected f32"},
    {"set_source_audio_sync_offset", "{\"sourceId\":\"x\",\"syncOffsetMs\":3000000000}",
     "invalid args `syncOffsetMs` for command `set_source_audio_sync_offset`: invalid value: integer `3000000000`, "
     "expected i32"},
    {"set_source_audio_sync_offset", "{\"sourceId\":\"x\",\"syncOffsetMs\":-2147483649}",
     "invalid args `syncOffsetMs` for command `set_source_audio_sync_offset`: invalid value: integer `-2147483649`, "
     "expected i32"},
    {"set_source_audio_sync_offset", "{\"sourceId\":\"x\",\"syncOffsetMs\":-2147483648}", nullptr},
    {"rename_scene", "{\"sceneId\":\"a\",\"newName\":\"b\",\"extra\":[1,2]}", nullptr},
    {"reorder_sources", "{\"sceneId\":\"a\",\"orderedIds\":[\"x\",1]}",
     "invalid args `orderedIds` for command `reorder_sources`: invalid type: integer `1`, expected a string"},
    {"reorder_sources", "{\"sceneId\":\"a\",\"orderedIds\":\"x\"}",
     "invalid args `orderedIds` for command `reorder_sources`: invalid type: string \"x\", expected a sequence"},
    {"reorder_sources", "{\"sceneId\":\"a\",\"orderedIds\":[]}", nullptr},
    {"set_source_activation", "{\"sourceId\":\"a\",\"previewEnabled\":\"yes\",\"onAirEnabled\":true}",
     "invalid args `previewEnabled` for command `set_source_activation`: invalid type: string \"yes\", expected a "
     "boolean"},
    {"set_performance_mode", "{\"enabled\":{}}",
     "invalid args `enabled` for command `set_performance_mode`: invalid type: map, expected a boolean"},
    {"update_source_config", "{\"sceneId\":\"a\",\"sourceId\":\"b\",\"config\":null}", nullptr},
    {"update_source_config", "{\"sceneId\":\"a\",\"sourceId\":\"b\"}",
     "command update_source_config missing required key "
     "config"},
    {"stop_stream", "\"whatever\"", nullptr},
    {"read_stream_diagnostics_file", "{\"path\":false}",
     "invalid args `path` for command `read_stream_diagnostics_file`: invalid type: boolean `false`, expected a "
     "string"},
    // Structured arguments go through the state readers.
    {"add_source", "{\"sceneId\":\"a\",\"kind\":\"bogus\",\"name\":\"n\"}",
     "invalid args `kind` for command `add_source`: unknown variant `bogus`, expected one of `screen`, `window`, "
     "`game`, `camera`, `image`, `browser`, `audio_input`, `text`"},
    {"add_source", "{\"sceneId\":\"a\",\"kind\":\"camera\",\"name\":5}",
     "invalid args `name` for command `add_source`: invalid type: integer `5`, expected a string"},
    {"validate_stream_target", "{\"target\":\"x\"}",
     "invalid args `target` for command `validate_stream_target`: invalid type: string \"x\", expected struct "
     "RtmpTarget"},
    {"stream_dry_run", "{\"target\":{}}",
     "invalid args `target` for command `stream_dry_run`: missing field `label`"},
    {"set_transition_config", "{\"config\":{\"kind\":\"fade\",\"duration_ms\":250}}", nullptr},
    {"set_transition_config", "{\"config\":{\"kind\":\"fade\",\"duration_ms\":-5}}",
     "invalid args `config` for command `set_transition_config`: invalid value: integer `-5`, expected u64"},
    {"add_source_filter", "{\"sceneId\":\"a\",\"sourceId\":\"b\",\"name\":\"f\",\"kind\":{\"type\":\"blur\",\"radius\":2.5}}",
     "invalid args `kind` for command `add_source_filter`: invalid type: floating point `2.5`, expected u32"},
    {"set_hotkey", "{\"binding\":[\"scene_1\",\"F1\"]}", nullptr},
    {"update_source_transform", "{\"sceneId\":\"a\",\"sourceId\":\"b\",\"transform\":null}",
     "invalid args `transform` for command `update_source_transform`: invalid type: null, expected struct Transform"},
};

}  // namespace orvex::test
