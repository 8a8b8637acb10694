// The desktop's own services: the default browser for web addresses, and
// desktop notifications (the freedesktop notification service on the session bus).
#pragma once

#include <string>

#include "base/result.hpp"

namespace orvex::platform::webview {

// Opens an "http://" or "https://" address in the default browser; refuses
// anything else. The error of a failed launch reads "could not open browser: <reason>".
Result<void> open_web_address(const std::string& address);

// The same, with the reason alone as the error text.
Result<void> launch_web_address(const std::string& address);

// Shows a desktop notification; fails when no notification service answers.
Result<void> show_notification(const std::string& title, const std::string& body);

}  // namespace orvex::platform::webview
