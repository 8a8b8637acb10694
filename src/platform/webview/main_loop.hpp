// The toolkit's main loop. GTK and the web view live on the thread that
// initialised the toolkit; every other thread reaches them through post().
#pragma once

#include <functional>

#include "base/result.hpp"

namespace orvex::platform::webview {

// Initialises GTK on the calling thread (which becomes the window thread).
Result<void> init_toolkit();
// Runs the main loop until quit_main_loop().
void run_main_loop();
void quit_main_loop();
// Queues `task` to run on the main loop; callable from any thread.
void post(std::function<void()> task);

}  // namespace orvex::platform::webview
