// Stream commands: going live, stopping, the stream's status and the checks
// of a destination.
#include "app/commands/command_families.hpp"
#include "app/commands/stream_target_check.hpp"

namespace orvex {
namespace {

Result<std::string> validate_stream_target(const RtmpTarget& target) { return check_stream_target(target); }

}  // namespace

void register_stream_commands(CommandRegistry& commands) {
  commands.add("validate_stream_target", validate_stream_target);
}

}  // namespace orvex
