// pick_image_file: the native open-file dialog limited to pictures; the
// chosen path, or null when the user cancels. The file is not opened.
#include <fmt/format.h>

#include <future>

#include "app/commands/available_commands.hpp"
#include "app/shell_services.hpp"
#include "base/named_thread.hpp"
#include "base/utf8.hpp"

namespace orvex {

const std::vector<std::string>& image_file_extensions() {
  static const std::vector<std::string> kExtensions = {"png", "jpg", "jpeg", "gif", "bmp", "webp", "tiff", "avif"};
  return kExtensions;
}

std::vector<platform::webview::FileFilter> image_file_filters() {
  platform::webview::FileFilter images{"Images", {}};
  for (const auto& ext : image_file_extensions()) images.patterns.push_back("*." + ext);
  return {images};
}

Result<std::string> pick_image_file(const CommandContext& ctx) {
  // The dialog waits for the user on a blocking thread of its own.
  auto chosen = std::make_shared<std::optional<Result<std::optional<std::string>>>>();
  app::ShellServices* shell = &ctx.shell;
  auto task = run_blocking("orvex-dialog", 0, [chosen, shell] {
    *chosen = shell->pick_open_file("", image_file_filters());
  });
  if (!task) return fail(fmt::format("dialog task failed: {}", task.message()));
  try {
    task->get();
  } catch (const std::exception& e) {
    return fail(fmt::format("dialog task failed: {}", e.what()));
  }
  if (!*chosen) return fail("dialog task failed: no answer");
  auto& picked = **chosen;
  if (!picked) return picked.error();
  if (!*picked) return json_null();
  return json_string(utf8::lossy(**picked));
}

Result<void> register_image_picker_command(CommandRegistry& registry) {
  return registry.add("pick_image_file", [](const CommandContext& ctx) { return pick_image_file(ctx); });
}

}  // namespace orvex
