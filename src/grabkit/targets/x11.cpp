/*
 * Turns the monitors and windows reported by the X11 platform layer into CaptureTarget records,
 * and measures such a target later. The listing keeps the full native handle in each record, and
 * get_target_dimensions looks the target up again by that handle, so sizes are read at the time of
 * the call.
 */
#include "grabkit/targets/x11.hpp"

#include "base/utf8.hpp"
#include "platform/x11/monitors.hpp"
#include "platform/x11/windows.hpp"

namespace orvex::grabkit {

namespace {
CaptureTarget display_target(const platform::x11::Monitor& monitor) {
  return CaptureTarget{TargetKind::Display, static_cast<std::uint32_t>(monitor.handle),
                       utf8::lossy(monitor.device_name), monitor.handle};
}
}  // namespace

Result<std::vector<CaptureTarget>> get_all_targets() {
  auto monitors = platform::x11::list_monitors();
  if (!monitors) return fail("Failed to enumerate monitors");
  std::vector<CaptureTarget> targets;
  for (const auto& m : *monitors) targets.push_back(display_target(m));
  auto windows = platform::x11::list_windows();
  // A failure here also drops the displays already gathered: the caller gets the whole listing or
  // an error.
  if (!windows) return fail("Failed to enumerate windows");
  for (const auto& w : *windows) {
    // A title is whatever bytes its client chose; one bad title must not
    // empty the whole listing.
    targets.push_back(CaptureTarget{TargetKind::Window, static_cast<std::uint32_t>(w.handle),
                                    utf8::lossy(w.title), w.handle});
  }
  return targets;
}

Result<CaptureTarget> get_main_display() {
  auto monitor = platform::x11::monitor_from_point(0, 0);
  // Two cases share one message: the query itself failed, or it worked and found no monitor at the
  // point.
  if (!monitor || !monitor->has_value()) return fail("Failed to get primary monitor");
  return display_target(**monitor);
}

// Looks up by native_handle, since id may have lost the upper bits. A display that cannot be read
// also gives 0 by 0.
std::pair<std::uint32_t, std::uint32_t> get_target_dimensions(const CaptureTarget& target) {
  if (target.kind == TargetKind::Display) {
    auto monitor = platform::x11::monitor_info(target.native_handle);
    if (!monitor) return {0, 0};
    return {static_cast<std::uint32_t>(monitor->rect.width), static_cast<std::uint32_t>(monitor->rect.height)};
  }
  auto rect = platform::x11::window_rect(target.native_handle);
  if (!rect) return {0, 0};
  return {static_cast<std::uint32_t>(rect->width), static_cast<std::uint32_t>(rect->height)};
}

}  // namespace orvex::grabkit
