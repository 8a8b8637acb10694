/*
 * Hands work to the desktop through GIO: web addresses to the default browser, settings pages to
 * installed desktop entries, and notifications to the session bus. The calls hold no state between
 * them, and each turns a GError into a failed Result after copying its text and freeing it.
 * open_web_address is a wrapper that only rewords the errors of launch_web_address.
 */
#include "platform/webview/desktop.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <fmt/format.h>

#include <vector>

#include "base/ascii_case.hpp"

namespace orvex::platform::webview {

// The scheme test comes before any call to GIO, and its error kind, refused, is what lets
// open_web_address tell a rejected address from a failed launch.
Result<void> launch_web_address(const std::string& address) {
  // Only web addresses: a page must not open files or start programs through this door.
  if (!starts_with_ascii_lower(address, "http://") && !starts_with_ascii_lower(address, "https://")) {
    return fail("only http and https addresses can be opened: " + address, ErrorKind::refused);
  }
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) {
    std::string message = error != nullptr ? error->message : "no default browser";
    if (error != nullptr) g_error_free(error);
    return fail(message);
  }
  return success();
}

Result<void> open_web_address(const std::string& address) {
  auto launched = launch_web_address(address);
  // A refused address is answered as it is: no browser was asked.
  if (!launched && launched.kind() != ErrorKind::refused) return fail("could not open browser: " + launched.message());
  return launched;
}

Result<void> open_settings_page(SettingsPage page) {
  const bool sound = page == SettingsPage::sound;
  // The order is the preference: the first installed entry is used, even where several are
  // present.
  const std::vector<const char*> entries =
      sound ? std::vector<const char*>{"gnome-sound-panel.desktop", "kcm_pulseaudio.desktop",
                                       "org.pulseaudio.pavucontrol.desktop", "pavucontrol.desktop",
                                       "pavucontrol-qt.desktop"}
            : std::vector<const char*>{"gnome-camera-panel.desktop", "gnome-microphone-panel.desktop",
                                       "gnome-privacy-panel.desktop"};
  for (const char* id : entries) {
    GDesktopAppInfo* info = g_desktop_app_info_new(id);
    // Null means that this entry is not installed, so the next one is tried.
    if (info == nullptr) continue;
    GError* error = nullptr;
    const bool launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
    g_object_unref(info);
    if (launched) return success();
    std::string message = error != nullptr ? error->message : "it did not start";
    if (error != nullptr) g_error_free(error);
    // An installed entry that fails to launch ends the search; later entries are not tried.
    return fail(fmt::format("could not open the {} settings: {}", sound ? "sound" : "privacy", message));
  }
  return fail(fmt::format("No {} settings are installed on this desktop.", sound ? "sound" : "privacy"));
}

// Blocks the calling thread until the service answers, for at most 5000 ms once the bus is
// connected.
Result<void> show_notification(const std::string& title, const std::string& body) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::string message = error != nullptr ? error->message : "no session bus";
    if (error != nullptr) g_error_free(error);
    return fail("cannot show a notification: " + message);
  }
  GVariantBuilder actions;
  GVariantBuilder hints;
  // Both lists are sent empty but must still have the types the signature names. g_variant_new
  // consumes the builders, so they need no clearing.
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
      "Notify",
      g_variant_new("(susssasa{sv}i)", "ORVEX", 0u, "", title.c_str(), body.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  // Gives back only our reference; the session connection is shared within the process.
  g_object_unref(bus);
  if (reply == nullptr) {
    std::string message = error != nullptr ? error->message : "no answer";
    if (error != nullptr) g_error_free(error);
    return fail("cannot show a notification: " + message);
  }
  g_variant_unref(reply);
  return success();
}

}  // namespace orvex::platform::webview
