// Feeds arbitrary bytes to the state-file reader and, when they parse as
// JSON, the held value (and its members) to every command-argument reader.
// Neither may crash, and every failure must carry a message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "state/arg_readers.hpp"
#include "state/state_json_reader.hpp"
#include "state/model.hpp"

namespace {

template <class T>
void expect_message(const orvex::Result<T>& r) {
  if (!r.ok() && r.message().empty()) std::abort();
}

void read_arguments(const orvex::JsonValue& v) {
  using namespace orvex;
  expect_message(rtmp_target_from_json_value(v));
  expect_message(hotkey_binding_from_json_value(v));
  expect_message(transition_config_from_json_value(v));
  expect_message(audio_filters_from_json_value(v));
  expect_message(recording_settings_from_json_value(v));
  expect_message(output_settings_from_json_value(v));
  expect_message(filter_kind_from_json_value(v));
  expect_message(transform_from_json_value(v));
  expect_message(audio_settings_from_json_value(v));
  expect_message(source_filter_from_json_value(v));
  expect_message(app_settings_from_json_value(v));
  expect_message(source_kind_from_json_value(v));
  expect_message(transition_kind_from_json_value(v));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto state = orvex::AppState::from_json_text(text);
  expect_message(state);
  if (!state.ok() && state.message().find(" at line ") == std::string::npos) std::abort();

  auto value = orvex::JsonValue::parse(text.begin(), text.end(), nullptr, false);
  // The free-value reader agrees with a generic parser, except that it keeps
  // to the nesting budget, refuses numbers beyond the 64-bit float range and
  // does not take a byte-order mark for whitespace. (The generic parser stops
  // at a NUL byte, so such texts are not compared.)
  auto free_value = orvex::state_json::read_json_value(text);
  expect_message(free_value);
  const bool comparable = text.find('\0') == std::string_view::npos;
  if (comparable && free_value.ok()) {
    if (value.is_discarded() || !(value == *free_value)) std::abort();
  } else if (comparable && !value.is_discarded()) {
    const std::string& m = free_value.message();
    bool allowed = m.rfind("recursion limit exceeded", 0) == 0 || m.rfind("number out of range", 0) == 0 ||
                   text.substr(0, 3) == "\xEF\xBB\xBF";
    if (!allowed) std::abort();
  }
  if (value.is_discarded()) {
    // A text that is not JSON at all can never be a state.
    if (state.ok()) std::abort();
    return 0;
  }
  read_arguments(value);
  if (value.is_structured())
    for (const auto& member : value) read_arguments(member);
  return 0;
}
