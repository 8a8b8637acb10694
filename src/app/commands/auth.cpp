// Sign-in commands: auth_status (inline), auth_login and auth_logout. The
// work is in src/auth/; the bodies only reach the sign-in state.
#include "app/commands/command_families.hpp"
#include "auth/sign_in.hpp"
#include "platform/webview/desktop.hpp"

namespace orvex {
namespace {

// {"logged_in": bool, "user": {...} or null}. Only the user leaves the
// session's read lock; the tokens stay inside.
CompactJson auth_status(const SharedState& shared) {
  return CompactJson{auth_status_json(current_auth_status(*shared.auth))};
}

Result<CompactJson> auth_login(const SharedState& shared, const UrlOpener& open_url) {
  auto status = run_login_flow(*shared.auth, open_url);
  if (!status) return std::move(status).error();
  return CompactJson{auth_status_json(*status)};
}

void auth_logout(const SharedState& shared) { run_logout(*shared.auth); }

}  // namespace

void register_auth_commands_with_opener(CommandRegistry& commands, UrlOpener open_url) {
  commands.add("auth_status", auth_status);
  commands.add("auth_login", [open_url = std::move(open_url)](const SharedState& shared) {
    return auth_login(shared, open_url);
  });
  commands.add("auth_logout", auth_logout);
}

void register_auth_commands(CommandRegistry& commands) {
  register_auth_commands_with_opener(commands, platform::webview::launch_web_address);
}

}  // namespace orvex
