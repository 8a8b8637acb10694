// Preview commands: the live picture of the programme for the page.
#include <fmt/format.h>

#include "app/commands/command_families.hpp"
#include "app/shell/preview_image.hpp"
#include "app/shell/shell_services.hpp"
#include "base/log.hpp"
#include "media/engine/media_engine.hpp"
#include "platform/webview/page_origin.hpp"

namespace orvex {
namespace {

// `fps` and `preview_width` do not change the picture: it is always 480 x 270
// at 15 frames a second.
Result<std::string> start_preview(MediaEngine& engine, const SharedState& shared, app::ShellServices& shell,
                                  const std::string& scene_id, std::uint8_t fps, std::uint32_t preview_width) {
  (void)preview_width;
  auto frames = engine.start_preview(scene_id);
  if (!frames) return std::move(frames).error();
  log::info(log::kProgramLogTarget, "start_preview: scene={} fps={} — spawning forwarder task", scene_id, fps);
  if (auto forwarder = shell.start_preview_forwarder(std::move(*frames), shared.preview_jpeg); !forwarder) {
    engine.stop_preview();
    return std::move(forwarder).error();
  }
  return std::string(platform::webview::kPreviewFrameAddress);
}

void stop_preview(MediaEngine& engine) { engine.stop_preview(); }

}  // namespace

namespace {

constexpr ArgSpec kStartPreview[] = {
    {"sceneId", ArgType::string}, {"fps", ArgType::u8}, {"previewWidth", ArgType::u32}
};

}  // namespace

std::span<const CommandSpec> preview_commands() {
  static constexpr CommandSpec kRows[] = {
      command_row<start_preview>("start_preview", kStartPreview, EngineUse::write),
      command_row<stop_preview>("stop_preview", {}, EngineUse::write),
  };
  return kRows;
}

}  // namespace orvex
