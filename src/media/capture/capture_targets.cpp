/*
 * Translates between textual target ids and the capture library's current list of displays and
 * windows. Choosing, sizing and listing each take a fresh enumeration, so their answers hold for
 * that moment. An id is matched by kind and number together, whereas a target lost during capture
 * is looked for by native handle and title, because its number may have changed.
 */
#include "media/capture/capture_targets.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/plain_decimal.hpp"
#include "media/media_log.hpp"
#include "platform/x11/monitors.hpp"
#include "platform/x11/windows.hpp"
#include "state/source_config.hpp"

namespace orvex {

// For "window:42" the 7 characters of the prefix are cut off and "42" is parsed, giving {window,
// 42}. A number that does not parse makes the whole id invalid.
std::optional<ParsedCaptureTargetId> parse_capture_target_id(std::string_view text) {
  CaptureTargetKind kind;
  std::string_view rest;
  if (text.starts_with("display:")) {
    kind = CaptureTargetKind::display;
    rest = text.substr(8);
  } else if (text.starts_with("window:")) {
    kind = CaptureTargetKind::window;
    rest = text.substr(7);
  } else {
    return std::nullopt;
  }
  auto value = parse_plain_u32(rest);
  if (!value) return std::nullopt;
  return ParsedCaptureTargetId{kind, *value};
}

std::vector<grabkit::CaptureTarget> enumerate_capture_targets() {
  auto targets = grabkit::get_all_targets();
  if (!targets) {
    log::warn(kCaptureLogTarget, "Capture target enumeration failed (likely missing OS screen capture permission)");
    return {};
  }
  return std::move(*targets);
}

Result<std::optional<grabkit::CaptureTarget>> choose_capture_target(const SceneSource& source, GoneTarget gone) {
  std::optional<std::string> reference = ScreenCaptureConfig::read(source.config).target_id;
  std::vector<grabkit::CaptureTarget> targets = enumerate_capture_targets();
  // A missing reference, or one that is not a target id, skips this block and takes the first
  // target of the source's kind, whatever `gone` says.
  if (auto parsed = reference ? parse_capture_target_id(*reference) : std::nullopt) {
    // The kind comes from the id, not from the source: a screen source that names "window:5" gets
    // window 5. Once that window is gone, falling back gives the screen source a display.
    auto kind = parsed->kind == CaptureTargetKind::display ? grabkit::TargetKind::Display : grabkit::TargetKind::Window;
    for (const auto& t : targets)
      if (t.kind == kind && t.id == parsed->id) return std::optional<grabkit::CaptureTarget>(t);
    const std::string gone_text = fmt::format(
        "Capture target '{}' is no longer available for '{}'. Re-select a screen or window in the source inspector.",
        *reference, source.name);
    if (gone == GoneTarget::fail) return fail(gone_text);
    log::warn(kCaptureLogTarget, "{} Capturing the first {} instead.", gone_text,
              source.kind == SourceKind::screen ? "display" : "window");
  }
  auto kind = source.kind == SourceKind::screen ? grabkit::TargetKind::Display : grabkit::TargetKind::Window;
  for (const auto& t : targets)
    if (t.kind == kind) return std::optional<grabkit::CaptureTarget>(t);
  // A success that holds nothing: the caller can tell "no target of this kind" from the failure
  // above.
  return std::optional<grabkit::CaptureTarget>();
}

std::optional<grabkit::CaptureTarget> find_target_again(const grabkit::CaptureTarget& lost) {
  auto targets = grabkit::get_all_targets();
  // A failed listing counts as not found yet. Asking the library directly avoids the warning that
  // enumerate_capture_targets would log on every retry.
  if (!targets) return std::nullopt;
  const grabkit::CaptureTarget* same_title = nullptr;
  for (const auto& t : *targets) {
    if (t.kind != lost.kind) continue;
    if (lost.kind == grabkit::TargetKind::Display) {
      if (t.native_handle == lost.native_handle) return t;
      continue;
    }
    // A window's handle alone is not enough; the title must match too. If "Notes" with handle 7
    // was lost and the list has "Notes" with 9, then "Notes" with 7, the loop goes on past 9 and
    // returns 7. If handle 7 now has another title, 9 is taken.
    if (t.title != lost.title) continue;
    if (t.native_handle == lost.native_handle) return t;
    // Windows without a title are matched by handle only, or else one untitled window would stand
    // in for another.
    if (same_title == nullptr && !lost.title.empty()) same_title = &t;
  }
  if (same_title) return *same_title;
  return std::nullopt;
}

namespace {
// The 64-bit difference cannot overflow and is then narrowed to 32 signed bits. Edges 100 and 2020
// give 1920; edges 10 and 4 give -6, which is returned as 4294967295.
std::uint32_t rect_extent(std::int32_t low, std::int32_t high) {
  std::int64_t diff = static_cast<std::int64_t>(high) - static_cast<std::int64_t>(low);
  auto as_i32 = static_cast<std::int32_t>(static_cast<std::uint32_t>(diff));  // 32-bit signed subtraction
  return as_i32 < 0 ? 4294967295U : static_cast<std::uint32_t>(as_i32);
}
}  // namespace

std::pair<std::uint32_t, std::uint32_t> capture_target_size(const std::string& target_id) {
  const auto parsed = parse_capture_target_id(target_id);
  if (!parsed) return {0, 0};
  const auto kind = parsed->kind == CaptureTargetKind::display ? grabkit::TargetKind::Display : grabkit::TargetKind::Window;
  for (const auto& target : enumerate_capture_targets()) {
    if (target.kind != kind || target.id != parsed->id) continue;
    // Starts as an error, so a monitor that cannot be read ends as 0 x 0, like a window whose
    // rectangle fails.
    Result<platform::x11::Rect> rect = fail("no monitor");
    if (kind == grabkit::TargetKind::Display) {
      if (auto monitor = platform::x11::monitor_info(target.native_handle)) rect = monitor->rect;
    } else {
      rect = platform::x11::window_rect(target.native_handle);
    }
    if (!rect) return {0, 0};
    return {rect_extent(rect->x, rect->x + rect->width), rect_extent(rect->y, rect->y + rect->height)};
  }
  return {0, 0};
}

std::vector<CaptureTargetInfo> list_capture_targets(CaptureTargetKind kind) {
  std::vector<CaptureTargetInfo> entries;
  for (const auto& target : enumerate_capture_targets()) {
    if (target.kind == grabkit::TargetKind::Display && kind == CaptureTargetKind::display) {
      CaptureTargetInfo info{fmt::format("display:{}", target.id), target.title, 0, 0};
      // A monitor that cannot be read now is listed as 0 x 0.
      if (auto monitor = platform::x11::monitor_info(target.native_handle)) {
        const auto& r = monitor->rect;
        info.width = rect_extent(r.x, r.x + r.width);
        info.height = rect_extent(r.y, r.y + r.height);
      }
      entries.push_back(std::move(info));
    } else if (target.kind == grabkit::TargetKind::Window && kind == CaptureTargetKind::window) {
      // Window rectangles are not read for the list; capture_target_size reads one for a single
      // id.
      entries.push_back(CaptureTargetInfo{fmt::format("window:{}", target.id), target.title, 0, 0});
    }
  }
  return entries;
}

}  // namespace orvex
