/*
 * Chooses the back end for a source and starts it through the table of starters. The runtime
 * setting is parsed first, then the source's kind is checked, and the availability query is asked
 * only for the automatic runtime. An explicit choice is final, while the automatic one goes to
 * compatibility capture when the query fails or answers no.
 */
#include "media/capture/capture_runtime.hpp"

#include <fmt/format.h>

#include "base/ascii_case.hpp"
#include "base/log.hpp"
#include "media/capture/camera_capture.hpp"
#include "media/capture/compat_capture.hpp"
#include "media/capture/x11_direct_capture.hpp"
#include "media/media_log.hpp"
#include "state/source_config.hpp"

namespace orvex {
Result<CaptureRuntime> parse_capture_runtime(std::string_view text) {
  const std::string lower = ascii_lower(text);
  if (lower == "auto") return CaptureRuntime::automatic;
  if (lower == "compatibility" || lower == "compat" || lower == "grabkit") return CaptureRuntime::compatibility;
  if (lower == "wgc" || lower == "graphics-capture" || lower == "windows-graphics-capture")
    return CaptureRuntime::direct;
  // The error quotes the text as it was given, not the lower-cased copy. Nothing is trimmed, so
  // "AUTO" is accepted and " auto" ends up here.
  return fail(fmt::format("Unsupported X11 capture runtime '{}'. Use 'auto', 'compatibility', or 'wgc'.", text));
}

CaptureStarters CaptureStarters::system() {
  return {&start_direct_capture, &start_compat_capture, &query_direct_capture_availability, &start_camera_capture};
}

Result<CaptureHandle> start_capture_runtime(const SceneSource& source, const CaptureSizeHint& size_hint,
                                            const CaptureStarters& starters) {
  auto runtime = parse_capture_runtime(capture_runtime_setting(source.config));
  // Comes before the look at the kind, so a camera source with an unsupported runtime text fails
  // too, although cameras have no use for the runtime.
  if (!runtime) return std::move(runtime).error();
  switch (source.kind) {
    case SourceKind::screen:
    case SourceKind::window:
    case SourceKind::game:
      break;
    case SourceKind::camera:
      return starters.camera(source, size_hint);
    default:
      return fail(fmt::format("X11 capture backend does not support {} sources.", source_kind_title(source.kind)));
  }
  switch (*runtime) {
    // No availability query here: if the direct capture cannot start, its error goes to the caller
    // without a fallback.
    case CaptureRuntime::direct:
      return starters.direct(source);
    case CaptureRuntime::compatibility:
      return starters.compatibility(source);
    case CaptureRuntime::automatic:
      break;
  }
  auto available = starters.direct_available();
  if (!available) {
    log::warn(kPlatformCaptureLogTarget,
              "X11 capture availability check failed ({}) — falling back to compatibility capture.",
              available.message());
    return starters.compatibility(source);
  }
  // The test above asked whether the query worked; this one reads its answer.
  if (!*available) {
    log::warn(kPlatformCaptureLogTarget,
              "X11 direct capture unavailable for '{}' — falling back to compatibility (grabkit) "
              "capture. An X server with RANDR 1.5, MIT-SHM, Composite 0.2 and XFIXES gives "
              "the best results.",
              source.name);
    return starters.compatibility(source);
  }
  // The fallback ends with the query: an error from this start is returned as it is.
  return starters.direct(source);
}

}  // namespace orvex
