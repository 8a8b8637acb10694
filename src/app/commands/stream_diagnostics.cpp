#include "app/commands/command_families.hpp"

namespace orvex {

void register_stream_diagnostics_commands(CommandRegistry&) {}

}  // namespace orvex
