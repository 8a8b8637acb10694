/*
 * Builds the registry of command bodies, and ends the process if a registration fails.
 * make_command_registry runs the register functions one after another on a single registry, and
 * each adds its bodies under their command names and answers with a Result. The bodies in this
 * file read shared state or arguments from the CommandContext and answer with JSON text or an
 * error.
 */
#include "app/commands/available_commands.hpp"

#include <cstdio>
#include <cstdlib>

#include "app/commands/stream_target_check.hpp"
#include "app/perf_sampler.hpp"
#include "state/json_text.hpp"

namespace orvex {

namespace {

// An absent value is written as a bare null, so its key still appears in the answer.
void append_optional(std::string& out, const std::optional<std::string>& value) {
  if (value)
    json_text::append_string(out, *value);
  else
    out += "null";
}

}  // namespace

// Only the user decides the answer: a session without one gives {"logged_in":false,"user":null},
// whatever else it holds.
std::string auth_status_json(const AuthSession& session) {
  std::string out = "{\"logged_in\":";
  out += session.user ? "true" : "false";
  out += ",\"user\":";
  if (!session.user) {
    out += "null}";
    return out;
  }
  const AuthUser& u = *session.user;
  out += "{\"sub\":";
  json_text::append_string(out, u.sub);
  out += ",\"email\":";
  append_optional(out, u.email);
  out += ",\"name\":";
  append_optional(out, u.name);
  out += ",\"preferred_username\":";
  append_optional(out, u.preferred_username);
  out += "}}";
  return out;
}

Result<void> register_auth_status_command(CommandRegistry& registry) {
  return registry.add("auth_status", [](const CommandContext& ctx) -> Result<std::string> {
    // Only the user leaves the lock; the tokens stay inside.
    auto user = ctx.shared.auth->session->read([](const AuthSession& s) { return s.user; });
    // The read has returned, so the text is built without the lock, from a fresh session that
    // holds nothing but the copied user.
    AuthSession view;
    view.user = std::move(user);
    return auth_status_json(view);
  });
}

Result<void> register_stream_target_commands(CommandRegistry& registry) {
  return registry.add("validate_stream_target", [](const CommandContext& ctx) -> Result<std::string> {
    // A refused target becomes the command's error; an accepted one is answered as the verdict in
    // a JSON string.
    auto verdict = check_stream_target(ctx.args.get<RtmpTarget>(0));
    if (!verdict) return std::move(verdict).error();
    return json_string(*verdict);
  });
}

Result<void> register_perf_commands(CommandRegistry& registry) {
  return registry.add("get_perf_metrics", [](const CommandContext& ctx) -> Result<std::string> {
    return perf_metrics_json(perf_metrics(*ctx.shared.perf));
  });
}

Result<void> register_system_permission_command(CommandRegistry& registry) {
  // There is no settings page to open for a capture or device permission on
  // this desktop: the call is only acknowledged.
  return registry.add("open_system_permission", [](const CommandContext&) -> Result<std::string> { return json_null(); });
}

std::shared_ptr<CommandRegistry> make_command_registry() {
  auto registry = std::make_shared<CommandRegistry>();
  // The braced list deduces one function pointer type, so a function added here needs the same
  // signature as the others.
  for (auto step : {register_auth_status_command, register_stream_target_commands, register_state_read_commands,
                    register_perf_commands, register_system_permission_command, register_settings_commands,
                    register_hotkey_commands, register_capture_list_commands, register_image_picker_command,
                    register_stream_diagnostics_commands, register_system_commands}) {
    auto done = step(*registry);
    // The first failed step stops the loop, so a caller gets a registry only when every step
    // succeeded.
    if (!done) {
      // Two bodies for one command is a programming error caught at start-up.
      std::fprintf(stderr, "%s\n", done.message().c_str());
      std::abort();
    }
  }
  return registry;
}

}  // namespace orvex
