/*
 * Reads typed source settings out of a source's free-form JSON config. The small lookups treat a
 * missing member and one of the wrong type alike, as absent, and the read functions then keep the
 * default or try another key. Nothing here reports an error.
 */
#include "state/source_config.hpp"

#include <algorithm>

#include "base/plain_decimal.hpp"

namespace orvex {
namespace {

// The member `key` of an object config; null for anything else.
const JsonValue* member(const JsonValue& config, const char* key) {
  if (!config.is_object()) return nullptr;
  auto it = config.find(key);
  // Points into config, so it is valid only while config lives unchanged.
  return it == config.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const JsonValue& config, const char* key) {
  const JsonValue* v = member(config, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// The first of `keys` that holds a string.
std::optional<std::string> first_string_member(const JsonValue& config, std::initializer_list<const char*> keys) {
  // A key holding a non-string is passed over, but an empty string counts as found and ends the
  // search.
  for (const char* key : keys)
    if (auto text = string_member(config, key)) return text;
  return std::nullopt;
}

std::optional<std::uint64_t> non_negative_integer_member(const JsonValue& config, const char* key) {
  const JsonValue* v = member(config, key);
  if (v == nullptr) return std::nullopt;
  // Tested first because is_number_integer is also true for unsigned values, and one above the
  // signed range would not survive the int64 read. Floats such as 30.0 give nothing.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    const std::int64_t n = v->get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

std::uint32_t low_32_bits_member(const JsonValue& config, const char* key, std::uint32_t fallback) {
  auto n = non_negative_integer_member(config, key);
  // Larger values wrap instead of saturating: 4294967297 becomes 1. A negative number takes the
  // fallback.
  return n ? static_cast<std::uint32_t>(*n & 0xffffffffu) : fallback;
}

}  // namespace

std::string capture_runtime_setting(const JsonValue& config) {
  return first_string_member(config, {"captureRuntime", "runtime"}).value_or("auto");
}

ScreenCaptureConfig ScreenCaptureConfig::read(const JsonValue& config) {
  ScreenCaptureConfig out;
  out.target_id = first_string_member(config, {"targetId", "captureTargetId"});
  // Wrapping comes before the clamp: 240 gives 60, while 4294967296 wraps to 0 and gives 1.
  out.fps = std::clamp<std::uint32_t>(low_32_bits_member(config, "fps", out.fps), 1, 60);
  return out;
}

CameraSourceConfig CameraSourceConfig::read(const JsonValue& config) {
  CameraSourceConfig out;
  std::optional<std::string> selector = first_string_member(config, {"deviceId", "cameraId"});
  // A numeric index counts only when neither text key is present. It becomes text so that both
  // kinds go through the same parse below.
  if (!selector)
    if (auto index = non_negative_integer_member(config, "index")) selector = std::to_string(*index);
  if (!selector) return out;
  if (auto index = parse_plain_u32(*selector))
    out.camera = *index;
  else
    out.camera = std::move(*selector);
  return out;
}

ImageSourceConfig ImageSourceConfig::read(const JsonValue& config) { return {string_member(config, "path")}; }

BrowserSourceConfig BrowserSourceConfig::read(const JsonValue& config) {
  BrowserSourceConfig out;
  out.url = string_member(config, "url").value_or("");
  // Unlike the screen capture rate, these sizes and the rate are not clamped, so a configured 0
  // stays 0.
  out.width = low_32_bits_member(config, "width", out.width);
  out.height = low_32_bits_member(config, "height", out.height);
  out.fps = low_32_bits_member(config, "fps", out.fps);
  return out;
}

}  // namespace orvex
