#pragma once

#include <optional>
#include <string>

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
