// The command line, answered before anything else of the studio exists:
// `--list-sources` prints the capture side's view of this machine as JSON,
// `--wayland-portal-smoke` only reports that it is not available here.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/shared_state.hpp"
#include "base/result.hpp"
#include "media/capture/camera_info.hpp"
#include "media/capture/capture_target_info.hpp"
#include "media/capture/capture_readiness.hpp"

namespace orvex {

enum class CliOutcome { handled, nothing_to_do };

// The answer to `--wayland-portal-smoke`, whatever its value.
inline constexpr std::string_view kPortalSmokeUnavailable =
    "--wayland-portal-smoke is not available in this build: it captures through X11, not the Wayland ScreenCast "
    "portal";

// What --list-sources asks of the media engine: readiness and the listings.
class CaptureInventory {
 public:
  virtual ~CaptureInventory() = default;
  // (screen, window)
  virtual Result<std::pair<CaptureReadiness, CaptureReadiness>> capture_readiness() = 0;
  virtual Result<std::vector<CaptureTargetInfo>> list_screens() = 0;
  virtual Result<std::vector<CaptureTargetInfo>> list_windows() = 0;
  virtual Result<std::vector<CameraInfo>> list_cameras() = 0;
};

// Creates the inventory (the media engine) from a state; the report is made
// from the first-run state, never from the stored one.
using InventoryFactory = std::function<Result<std::unique_ptr<CaptureInventory>>(AppStateHandle)>;

// Until the media engine and the capture layers exist: not ready, nothing listed.
Result<std::unique_ptr<CaptureInventory>> make_unbuilt_inventory(AppStateHandle state);

// The report in the state file's pretty layout, without the final line break.
std::string list_sources_report(const CaptureReadiness& screen, const CaptureReadiness& window,
                                const std::vector<CaptureTargetInfo>& screens,
                                const std::vector<CaptureTargetInfo>& windows, const std::vector<CameraInfo>& cameras);

// Parses argv and the two environment variables (LIST_SOURCES,
// WAYLAND_PORTAL_SMOKE). A usage error or a help request is answered by the
// parser, which ends the process itself.
Result<CliOutcome> run_cli(int argc, char** argv, const InventoryFactory& inventory, std::FILE* out = stdout);

// The first start-up step: runs run_cli and gives the exit status when the
// process must end now (0 when an option was handled; 1 after writing
// "ERROR: <text>" on standard error), or nothing when the studio starts.
std::optional<int> answer_command_line(int argc, char** argv, const InventoryFactory& inventory = make_unbuilt_inventory);

}  // namespace orvex
