// The desktop's own services: the default browser for web addresses,
// desktop notifications (the freedesktop notification service on the session
// bus) and the desktop's own settings pages.
#pragma once

#include <string>

#include "base/result.hpp"

namespace orvex::platform::webview {

// Opens an "http://" or "https://" address in the default browser; refuses
// anything else (an error of kind `refused`, "only http and https addresses
// can be opened: <address>"). The error of a failed launch reads "could not
// open browser: <reason>".
Result<void> open_web_address(const std::string& address);

// The same, with the reason alone as the error text.
Result<void> launch_web_address(const std::string& address);

// Shows a desktop notification; fails when no notification service answers.
Result<void> show_notification(const std::string& title, const std::string& body);

// The settings pages a user may be sent to for a refused device permission.
enum class SettingsPage { sound, privacy };

// Starts the desktop's settings page of that kind: the first of the known
// desktop entries for it (GNOME's panels, KDE's module, the PulseAudio mixer)
// that is installed. Fails with "No <sound|privacy> settings are installed on
// this desktop." when there is none, or with the launch's reason.
Result<void> open_settings_page(SettingsPage page);

}  // namespace orvex::platform::webview
