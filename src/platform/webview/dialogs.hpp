// Native GTK dialogs: a message, a confirmation and the open-file chooser.
// show_message and ask_confirm run on the main thread and do not block it;
// pick_open_file may be called from any other thread and waits for the user.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

typedef struct _GtkWindow GtkWindow;

namespace orvex::platform::webview {

void show_message(GtkWindow* parent, const std::string& title, const std::string& text);
void ask_confirm(GtkWindow* parent, const std::string& title, const std::string& text,
                 std::function<void(bool accepted)> answer);

struct FileFilter {
  std::string name;                   // "Images"
  std::vector<std::string> patterns;  // "*.png"
};

// The chosen file's path, or nothing when the user cancels. Called from any
// thread but the main one (whose loop runs the chooser); `parent` is asked for
// the window to sit on once the chooser is built, on the main thread.
std::optional<std::string> pick_open_file(std::function<GtkWindow*()> parent, const std::string& title,
                                          const std::vector<FileFilter>& filters);

}  // namespace orvex::platform::webview
