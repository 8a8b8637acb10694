#include "app/commands/command_families.hpp"

namespace orvex {

void register_recording_commands(CommandRegistry&) {}

}  // namespace orvex
