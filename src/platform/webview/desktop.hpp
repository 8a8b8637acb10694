// The desktop's own services: the default browser for web addresses, and
// desktop notifications (the freedesktop notification service on the session bus).
#pragma once

#include <string>

#include "base/result.hpp"

namespace orvex::platform::webview {

// Opens an "http://" or "https://" address in the default browser; refuses anything else.
Result<void> open_web_address(const std::string& address);

// Shows a desktop notification; fails when no notification service answers.
Result<void> show_notification(const std::string& title, const std::string& body);

}  // namespace orvex::platform::webview
