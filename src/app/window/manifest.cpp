/*
 * Builds the fixed record the window shell runs on and answers two lookups on it: which window has
 * a label, and whether a window may call an operation. The one variable input, the companion
 * origin, passes a strict syntax check before it enters the content security policy. Start-up can
 * run the build on a separate thread.
 */
#include "app/window/manifest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/named_thread.hpp"
#include "platform/webview/page_origin.hpp"

namespace orvex::app {

// The pointer leads into the windows vector, so it holds only while that list is unchanged; an
// unknown label gives null.
const WindowConfig* AppManifest::window(std::string_view label) const {
  for (const auto& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

bool AppManifest::grants(std::string_view window, std::string_view operation) const {
  // The search goes on past a grant without the operation, so several grants for one window add
  // up.
  for (const auto& grant : access) {
    if (grant.window != window) continue;
    if (std::find(grant.operations.begin(), grant.operations.end(), operation) != grant.operations.end()) {
      return true;
    }
  }
  return false;
}

namespace {

// The emblem: a dark stone crossed by a diagonal green band.
std::vector<unsigned char> emblem_icon() {
  constexpr int n = AppManifest::kWindowIconSize;
  std::vector<unsigned char> rgba;
  rgba.reserve(n * n * 4);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // Doubling the coordinates keeps the centre of an even-sized grid in whole numbers: pixel
      // (7, 7) gives 1 + 1 <= 225 and is stone, while corner (0, 0) gives 450 and stays
      // background.
      int dx = 2 * x - (n - 1), dy = 2 * y - (n - 1);
      bool stone = dx * dx + dy * dy <= (n - 1) * (n - 1);
      bool band = stone && (x + y >= n - 3) && (x + y <= n + 1);
      unsigned char r = 0x10, g = 0x14, b = 0x18;  // the page's background
      if (stone) r = 0x3a, g = 0x40, b = 0x46;
      if (band) r = 0x3e, g = 0xcf, b = 0x8e;
      rgba.insert(rgba.end(), {r, g, b, 0xff});
    }
  }
  return rgba;
}

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

}  // namespace

bool is_web_origin(std::string_view text) {
  std::string_view rest;
  if (text.starts_with("https://")) rest = text.substr(8);
  else if (text.starts_with("http://")) rest = text.substr(7);
  else return false;
  std::size_t i = 0;
  if (!rest.empty() && rest[0] == '[') {
    std::size_t close = rest.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (std::size_t k = 1; k < close; ++k) {
      char c = rest[k];
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
    }
    i = close + 1;
  } else {
    while (i < rest.size() && is_host_char(rest[i])) ++i;
    if (i == 0 || rest[0] == '.' || rest[0] == '-') return false;
  }
  if (i == rest.size()) return true;
  // One to five digits must follow the colon: in "host:8443" i is 4 and 9 - 4 - 1 = 4 digits pass,
  // while "host:" fails. A path fails here too.
  if (rest[i] != ':' || i + 1 == rest.size() || rest.size() - i - 1 > 5) return false;
  for (std::size_t k = i + 1; k < rest.size(); ++k) {
    if (rest[k] < '0' || rest[k] > '9') return false;
  }
  return true;
}

std::string_view companion_origin_or_default(std::string_view configured) {
  // The origin is pasted into the policy unescaped, where a space or semicolon would start another
  // source or directive. The result is a view, so the configured text must outlive it.
  return is_web_origin(configured) ? configured : kCompanionServiceOrigin;
}

AppManifest build_app_manifest(std::string_view companion_origin) {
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
      platform::webview::kPreviewOrigin, platform::webview::kPreviewScheme,
      companion_origin_or_default(companion_origin));
  // Six of the shell's eleven operations; the page bridge refuses the others for this window.
  m.access.push_back({"main",
                      {std::string(shell_op::event_listen), std::string(shell_op::event_unlisten),
                       std::string(shell_op::dialog_message), std::string(shell_op::dialog_confirm),
                       std::string(shell_op::opener_open_url), std::string(shell_op::preview_place)}});
  m.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  m.window_icon_rgba = emblem_icon();
  return m;
}

Result<AppManifest> build_app_manifest_on_own_thread(std::string_view companion_origin) {
  constexpr std::size_t kStack = 8 * 1024 * 1024;
  AppManifest manifest;
  // The lambda writes to a local by reference, so the manifest may be returned only once the
  // thread has finished.
  auto ran = run_on_own_thread("orvex-manifest", kStack, [&] { manifest = build_app_manifest(companion_origin); });
  if (!ran) return fail("unable to create thread with 8MiB stack: " + ran.message());
  return manifest;
}

}  // namespace orvex::app
