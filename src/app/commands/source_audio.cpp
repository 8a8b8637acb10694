#include "app/commands/command_families.hpp"

namespace orvex {

void register_source_audio_commands(CommandRegistry&) {}

}  // namespace orvex
