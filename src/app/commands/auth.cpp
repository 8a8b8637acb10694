// The sign-in commands: auth_status (inline), auth_login and auth_logout.
#include "app/commands/available_commands.hpp"
#include "auth/sign_in.hpp"
#include "platform/webview/desktop.hpp"

namespace orvex {
namespace {

std::string auth_status(const AuthState& auth) { return auth_status_json(current_auth_status(auth)); }

Result<std::string> auth_login(AuthState& auth, const UrlOpener& open_url) {
  auto status = run_login_flow(auth, open_url);
  if (!status) return std::move(status).error();
  return auth_status_json(*status);
}

std::string auth_logout(AuthState& auth) {
  run_logout(auth);
  return json_null();
}

}  // namespace

Result<void> register_auth_status_command(CommandRegistry& registry) {
  return registry.add("auth_status",
                      [](const CommandContext& ctx) -> Result<std::string> { return auth_status(*ctx.shared.auth); });
}

Result<void> register_auth_login_commands(CommandRegistry& registry, UrlOpener open_url) {
  auto login = registry.add("auth_login", [open_url = std::move(open_url)](const CommandContext& ctx) {
    return auth_login(*ctx.shared.auth, open_url);
  });
  if (!login) return login;
  return registry.add("auth_logout",
                      [](const CommandContext& ctx) -> Result<std::string> { return auth_logout(*ctx.shared.auth); });
}

Result<void> register_auth_session_commands(CommandRegistry& registry) {
  return register_auth_login_commands(registry, platform::webview::launch_web_address);
}

}  // namespace orvex
