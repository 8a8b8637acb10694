#include "app/commands/command_families.hpp"

namespace orvex {

void register_preview_commands(CommandRegistry&) {}

}  // namespace orvex
