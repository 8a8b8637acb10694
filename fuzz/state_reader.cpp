// Feeds arbitrary bytes to the state-file reader and, when they parse as
// JSON, the held value (and its members) to every command-argument reader.
// Neither may crash, and every failure must carry a message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "state/arg_readers.hpp"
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
