#include "app/commands/command_families.hpp"

namespace orvex {

void register_studio_mode_commands(CommandRegistry&) {}

}  // namespace orvex
