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

Result<CompactJson> auth_login(const SharedState& shared) {
  auto status = run_login_flow(*shared.auth, platform::webview::launch_web_address);
  if (!status) return std::move(status).error();
  return CompactJson{auth_status_json(*status)};
}

void auth_logout(const SharedState& shared) { run_logout(*shared.auth); }

}  // namespace

std::span<const CommandSpec> auth_commands() {
  static constexpr CommandSpec kRows[] = {
      command_row<auth_login>("auth_login", {}, EngineUse::none, Lane::slow),
      command_row<auth_logout>("auth_logout", {}, EngineUse::none, Lane::slow),
      command_row<auth_status>("auth_status", {}, EngineUse::none, Lane::caller),
  };
  return kRows;
}

}  // namespace orvex
