#include "app/commands/command_families.hpp"

namespace orvex {

void register_capture_list_commands(CommandRegistry&) {}

}  // namespace orvex
