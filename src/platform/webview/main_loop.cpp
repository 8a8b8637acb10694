#include "platform/webview/main_loop.hpp"

#include <gtk/gtk.h>

namespace orvex::platform::webview {

Result<void> init_toolkit() {
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display (GTK could not start)");
  return success();
}

void run_main_loop() { gtk_main(); }

void quit_main_loop() {
  if (gtk_main_level() > 0) gtk_main_quit();
}

void post(std::function<void()> task) {
  auto* heap = new std::function<void()>(std::move(task));
  // Always queued, never run inline: tasks keep the order in which they were posted.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace orvex::platform::webview
