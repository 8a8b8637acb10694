/*
 * Shows GTK dialogs in two ways. Messages and confirmations are built by message_dialog, shown
 * without waiting, and destroyed when their response arrives. The file chooser is instead posted
 * to the main loop while the calling thread waits on a future for the result.
 */
#include "platform/webview/dialogs.hpp"

#include <gtk/gtk.h>

#include <future>

#include "platform/webview/main_loop.hpp"

namespace orvex::platform::webview {

namespace {

GtkWidget* message_dialog(GtkWindow* parent, GtkMessageType type, GtkButtonsType buttons, const std::string& title,
                          const std::string& text) {
  // The text goes in as an argument of "%s", never as a format of its own.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, type, buttons, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  return dialog;
}

}  // namespace

void show_message(GtkWindow* parent, const std::string& title, const std::string& text) {
  GtkWidget* dialog = message_dialog(parent, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, title, text);
  // Closing the dialog's window is also a response, so this one handler covers each way the user
  // can dismiss it.
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}

void ask_confirm(GtkWindow* parent, const std::string& title, const std::string& text,
                 std::function<void(bool accepted)> answer) {
  GtkWidget* dialog = message_dialog(parent, GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL, title, text);
  // As with a browser's confirm, Return accepts.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  if (GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK)) gtk_widget_grab_focus(ok);
  // The signal carries a single raw pointer, so the callback moves to the heap. The closure's
  // notifier deletes it once the handler is released, not while it runs.
  auto* heap = new std::function<void(bool)>(std::move(answer));
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* callback = static_cast<std::function<void(bool)>*>(data);
        // Only OK gives true; Cancel, Escape and closing the window all give false.
        if (*callback) {
          (*callback)(response == GTK_RESPONSE_OK);
          *callback = nullptr;  // answered once, even if the dialog reports again
        }
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      heap, [](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
      static_cast<GConnectFlags>(0));
  gtk_widget_show(dialog);
}

std::optional<std::string> pick_open_file(std::function<GtkWindow*()> parent, const std::string& title,
                                          const std::vector<FileFilter>& filters) {
  // Shared because post() takes a std::function, which must be copyable, and a promise can only be
  // moved.
  auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = promise->get_future();
  post([promise, parent, title, filters] {
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title.c_str(), parent ? parent() : nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    for (const auto& f : filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& p : f.patterns) gtk_file_filter_add_pattern(filter, p.c_str());
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);  // takes the filter
    }
    std::optional<std::string> chosen;
    // Runs a nested main loop until the user answers, so the windows keep responding although this
    // task has not returned.
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
      if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
        chosen = path;
        g_free(path);
      }
    }
    g_object_unref(chooser);
    // Reached after a cancel too, with an empty value, so the waiting thread is released either
    // way.
    promise->set_value(std::move(chosen));
  });
  return future.get();
}

}  // namespace orvex::platform::webview
