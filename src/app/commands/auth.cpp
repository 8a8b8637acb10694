// Sign-in commands.
#include "app/commands/command_families.hpp"
#include "state/json_writer.hpp"

namespace orvex {
namespace {

// {"logged_in": bool, "user": {"sub", "email", "name", "preferred_username"} or null}.
// Only the user leaves the session's read lock; the tokens stay inside.
CompactJson auth_status(const SharedState& shared) {
  auto user = shared.auth->session->read([](const AuthSession& s) { return s.user; });
  CompactJson out;
  json::CompactWriter w(out.text);
  w.begin_object();
  w.key("logged_in");
  w.boolean(user.has_value());
  w.key("user");
  if (user) {
    w.begin_object();
    w.key("sub");
    w.string(user->sub);
    w.key("email");
    w.optional_string(user->email);
    w.key("name");
    w.optional_string(user->name);
    w.key("preferred_username");
    w.optional_string(user->preferred_username);
    w.end_object();
  } else {
    w.null();
  }
  w.end_object();
  return out;
}

}  // namespace

void register_auth_commands(CommandRegistry& commands) { commands.add("auth_status", auth_status); }

}  // namespace orvex
