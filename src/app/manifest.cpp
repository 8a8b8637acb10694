/*
 * Fills in the application's fixed manifest and answers two lookups on it: a window by label, and
 * whether a window may use a shell operation. Both lookups are linear scans that compare names as
 * given. A window and its access grant are tied only by the same label text.
 */
#include "app/manifest.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/webview/page_origin.hpp"

namespace orvex::app {

// The pointer leads into `windows`, so it holds only while that vector is unchanged; an unknown
// label gives null.
const WindowConfig* AppManifest::window(std::string_view label) const {
  for (const auto& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

bool AppManifest::grants(std::string_view window, std::string_view operation) const {
  for (const auto& grant : access) {
    if (grant.window != window) continue;
    // A grant that lacks the operation does not end the search, so several grants for one window
    // add up.
    if (std::find(grant.operations.begin(), grant.operations.end(), operation) != grant.operations.end()) {
      return true;
    }
  }
  return false;
}

AppManifest build_app_manifest() {
  AppManifest m;
  m.product_name = "ORVEX";
  m.version = {0, 2, 0};
  m.version_text = "0.2.0";
  m.identifier = "com.kestrelware.orvex";
  m.package_name = "orvex";
  m.windows.push_back({"main", "index.html", "ORVEX", 1440, 900});
  // The preview scheme is admitted in the form this web view reaches it, then as a bare scheme.
  m.content_security_policy = fmt::format(
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data: blob: {} {}:; connect-src 'self' {}; font-src 'self'",
      platform::webview::kPreviewOrigin, platform::webview::kPreviewScheme, kCompanionServiceOrigin);
  // "main" must equal the label of the window pushed above, or that window is granted nothing.
  m.access.push_back({"main",
                      {std::string(shell_op::event_listen), std::string(shell_op::event_unlisten),
                       std::string(shell_op::dialog_message), std::string(shell_op::dialog_confirm),
                       std::string(shell_op::opener_open_url)}});
  m.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  return m;
}

}  // namespace orvex::app
