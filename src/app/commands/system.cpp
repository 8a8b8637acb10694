// System commands: performance figures, runtime diagnostics, the encoder
// probe, the file picker and the system permission pages.
#include "app/commands/command_families.hpp"
#include "app/perf_sampler.hpp"

namespace orvex {
namespace {

CompactJson get_perf_metrics(const SharedState& shared) { return {perf_metrics_json(perf_metrics(*shared.perf))}; }

// There is no settings page to open for a capture or device permission on
// this desktop: the call is only acknowledged.
void open_system_permission(const std::string&) {}

}  // namespace

void register_system_commands(CommandRegistry& commands) {
  commands.add("get_perf_metrics", get_perf_metrics);
  commands.add("open_system_permission", open_system_permission);
}

}  // namespace orvex
