// What the native side reads from a source's free-form `config`, one typed
// reading per source kind. Each key is read here once, with its own rule; the
// engine, the captures and the pipeline builders use these readings and never
// look into the JSON value themselves.
//
// Common to every reading: a config that is not a JSON object has every key
// absent, and a key holding a value of another JSON type counts as absent.
// A "non-negative integer" is a JSON integer of zero or more, whether the
// value holds it as an unsigned or a signed number; a number with a fraction
// or an exponent is a float and never counts as one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "state/model.hpp"

namespace orvex {

// The capture runtime a source asks for, as written (not lower-cased):
// "captureRuntime" when it is a string, else "runtime" when it is a string,
// else "auto". Read for every kind that is handed to the capture start.
std::string capture_runtime_setting(const JsonValue& config);

// Screen, window and game sources.
struct ScreenCaptureConfig {
  // "targetId" when it is a string, else "captureTargetId" when it is a
  // string. A string that is no valid target id still counts: the other key
  // is then not read.
  std::optional<std::string> target_id;
  // "fps" when a non-negative integer, taken as its low 32 bits, raised to 1
  // and lowered to 60; else 30.
  std::uint32_t fps = 30;

  static ScreenCaptureConfig read(const JsonValue& config);
  bool operator==(const ScreenCaptureConfig&) const = default;
};

// Which camera to open: an index, or a device name.
using CameraReference = std::variant<std::uint32_t, std::string>;

// Camera sources.
struct CameraSourceConfig {
  // The selector text is "deviceId" when it is a string, else "cameraId" when
  // it is a string, else the decimal text of "index" when that is a
  // non-negative integer (its whole value). No selector: index 0. A selector
  // that reads as a plain unsigned 32-bit number ("+" allowed) is that index;
  // any other selector is a device name, unchanged.
  CameraReference camera = std::uint32_t{0};

  static CameraSourceConfig read(const JsonValue& config);
  bool operator==(const CameraSourceConfig&) const = default;
};

// Image sources.
struct ImageSourceConfig {
  // "path" when it is a string, unchanged (also when empty).
  std::optional<std::string> path;

  static ImageSourceConfig read(const JsonValue& config);
  bool operator==(const ImageSourceConfig&) const = default;
};

// Browser sources.
struct BrowserSourceConfig {
  // "url" when it is a string, else empty.
  std::string url;
  // "width", "height" and "fps" when each is a non-negative integer, taken as
  // its low 32 bits (0 included); else 1280, 720 and 5.
  std::uint32_t width = 1280;
  std::uint32_t height = 720;
  std::uint32_t fps = 5;

  static BrowserSourceConfig read(const JsonValue& config);
  bool operator==(const BrowserSourceConfig&) const = default;
};

}  // namespace orvex
