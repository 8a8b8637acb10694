#pragma once

#include <optional>
#include <string>

#include "state/record_schema.hpp"

namespace orvex {

// How the AI side process is configured (ORVEX_MEDIAPIPE_SIDECAR, ..._ARGS).
struct AiSidecarStatus {
  bool configured = false;
  std::optional<std::string> executable;
  bool available = false;
  bool custom_args = false;
  bool operator==(const AiSidecarStatus&) const = default;

  // Appends the compact JSON object, members in declaration order.
  void serialize(std::string& out) const;
};

// Reads both variables afresh at every call; never fails.
AiSidecarStatus ai_sidecar_status();

}  // namespace orvex

// The reply table of the record above: its keys in declaration order, written by
// state/record_writing.hpp.
namespace orvex::schema {

template <>
struct RecordTable<AiSidecarStatus> {
  static constexpr auto value = record<AiSidecarStatus>(
      "struct AiSidecarStatus",
      member("configured", &AiSidecarStatus::configured),
      member("executable", &AiSidecarStatus::executable),
      member("available", &AiSidecarStatus::available),
      member("custom_args", &AiSidecarStatus::custom_args));
};

}  // namespace orvex::schema
