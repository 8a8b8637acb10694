// The application manifest: the fixed record the shell reads once at start-up
// (identity, the one window, the page's content security policy and the shell
// operations the page may call). Nothing in it changes while the program runs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "state/model.hpp"

namespace orvex::app {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
};

struct WindowConfig {
  std::string label;
  std::string page;  // a key of the embedded page files, without its leading "/"
  std::string title;
  int width = 0;
  int height = 0;
};

// The shell's own operations a page can ask for (the program's commands are
// not among them: they go to the dispatcher and need no grant).
namespace shell_op {
inline constexpr std::string_view event_listen = "event:listen";
inline constexpr std::string_view event_unlisten = "event:unlisten";
inline constexpr std::string_view dialog_message = "dialog:message";
inline constexpr std::string_view dialog_confirm = "dialog:confirm";
inline constexpr std::string_view dialog_open = "dialog:open";
inline constexpr std::string_view opener_open_url = "opener:open_url";
inline constexpr std::string_view notification_notify = "notification:notify";
inline constexpr std::string_view fs_read_file = "fs:read_file";
inline constexpr std::string_view shell_execute = "shell:execute";
inline constexpr std::string_view global_shortcut_register = "global_shortcut:register";
// Where the page's preview picture stands; the answer says whether the window draws it itself.
inline constexpr std::string_view preview_place = "preview:place";
}  // namespace shell_op

struct AccessGrant {
  std::string window;
  std::vector<std::string> operations;
};

struct AppManifest {
  std::string product_name;
  SemanticVersion version;
  std::string version_text;
  std::string identifier;
  std::string package_name;
  std::vector<WindowConfig> windows;
  std::string content_security_policy;
  std::vector<AccessGrant> access;
  std::vector<std::string> bundle_icons;
  // The default window icon: 16 x 16 RGBA, rows top to bottom, every pixel opaque.
  std::vector<unsigned char> window_icon_rgba;
  static constexpr int kWindowIconSize = 16;

  const WindowConfig* window(std::string_view label) const;
  // True when `window` may call the shell operation `operation`.
  bool grants(std::string_view window, std::string_view operation) const;
};

// The companion service's HTTPS origin as shipped: the one outside origin the page may fetch.
inline constexpr std::string_view kCompanionServiceOrigin = kDefaultCompanionOrigin;

// True for a bare web origin: "http://" or "https://", a host of letters,
// digits, "." and "-" (or a bracketed IPv6 address) and an optional port;
// nothing else, so the text can stand in the security policy as one source.
bool is_web_origin(std::string_view text);

// The companion origin the policy admits: the configured one when it is a
// bare web origin, else the shipped one.
std::string_view companion_origin_or_default(std::string_view configured);

// Builds the manifest; the values are fixed but the companion service's
// origin (`companion_origin_or_default`), so it cannot fail in a correct build.
AppManifest build_app_manifest(std::string_view companion_origin = kCompanionServiceOrigin);

// The start-up's form: builds the manifest on a thread of its own with an
// 8 MiB stack and waits for it. Fails with "unable to create thread with
// 8MiB stack: <os error>" when that thread cannot be started.
Result<AppManifest> build_app_manifest_on_own_thread(std::string_view companion_origin = kCompanionServiceOrigin);

}  // namespace orvex::app
