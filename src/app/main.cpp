// The studio's entry: the command line, the logger, the command side, the
// application manifest, then window "main" until the user closes it.
#include <cstdio>
#include <cstdlib>

#include "app/window/asset_table.hpp"
#include "app/cli.hpp"
#include "app/watch/engine_link.hpp"
#include "app/shell/event_relay.hpp"
#include "app/window/manifest.hpp"
#include "app/window/run_window.hpp"
#include "app/shell/shell_services.hpp"
#include "app/studio_setup.hpp"
#include "app/studio_core.hpp"
#include "base/log.hpp"
#include "platform/sys/child_process.hpp"

int main(int argc, char** argv) {
  // A child that goes away must never take the studio with it.
  orvex::platform::sys::ignore_broken_pipe_signal();
  if (auto status = orvex::answer_command_line(argc, argv, orvex::make_engine_inventory)) return *status;
  if (!orvex::log::install(orvex::log::options_from_env())) {
    std::fputs("Error while running ORVEX: a logger is already installed\n", stderr);
    return 101;
  }
  // The command side emits into the relay; the window attaches to it once it stands.
  auto relay = std::make_shared<orvex::app::EventRelay>();
  orvex::StudioCoreOptions core_options;
  core_options.engine = orvex::media_engine_hooks();
  auto core = orvex::StudioCore::start(relay, std::move(core_options));
  // The policy admits the companion origin of the loaded settings; a change is taken up at the next start.
  const std::string companion_origin =
      core->shared().app_state->read([](const orvex::AppState& st) { return st.settings.marlowix_origin; });
  auto manifest = orvex::app::build_app_manifest_on_own_thread(companion_origin);
  if (!manifest.ok()) {
    std::fprintf(stderr, "%s\n", manifest.message().c_str());
    return 101;
  }
  auto commands = core->command_runner();
  orvex::app::WindowRunOptions options;
  options.commands = commands.get();
  options.preview = core->shared().preview_jpeg;
  std::unique_ptr<orvex::app::StudioSession> session;
  options.setup = [&](orvex::app::WindowServices& window) -> orvex::Result<void> {
    session = orvex::app::set_up_studio_window(*core, relay, window);
    return orvex::success();
  };
  options.on_page_loaded = [&](orvex::app::WindowServices& window) {
    orvex::app::begin_probes_after_first_paint(*core, window);
  };
  int status = orvex::app::run_window(*manifest, orvex::app::AssetTable::embedded(), std::move(options));
  relay->detach();
  core->shell().detach();  // the dialog and the shortcuts went with the window
  // ffmpeg children would outlive the studio here: end the live pipeline, and
  // let a recording finish its file first.
  orvex::stop_engine_children(*core->shared().engine);
  // Nothing else is torn down at exit: every change was saved when it was
  // made, and command tasks still running must not hold the process open.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
