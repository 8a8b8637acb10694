/*
 * Answers the command line and gives either an exit status or the go-ahead to start.
 * answer_command_line calls run_cli, which parses the options, has the factory build an inventory
 * over a fresh default state, asks it for readiness and then for the listings, and passes the
 * answers to list_sources_report. That function builds the JSON from one small helper per record
 * type. Result errors travel up unprinted until answer_command_line writes them.
 */
#include "app/cli.hpp"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstdlib>

namespace orvex {

namespace {

using Ordered = nlohmann::ordered_json;

// ordered_json keeps keys in insertion order, so the order of these assignments is the order in
// the printed report; plain nlohmann::json would sort them by name.
Ordered readiness_json(const CaptureReadiness& r) {
  Ordered o = Ordered::object();
  o["ready"] = r.ready;
  o["permission_required"] = r.permission_required;
  o["permission_granted"] = r.permission_granted;
  o["targets_detected"] = r.targets_detected;
  o["summary"] = r.summary;
  o["blockers"] = r.blockers;
  return o;
}

Ordered targets_json(const std::vector<CaptureTargetInfo>& targets) {
  Ordered a = Ordered::array();
  for (const auto& t : targets) {
    Ordered o = Ordered::object();
    o["id"] = t.id;
    o["name"] = t.name;
    o["width"] = t.width;
    o["height"] = t.height;
    a.push_back(std::move(o));
  }
  return a;
}

Ordered cameras_json(const std::vector<CameraInfo>& cameras) {
  Ordered a = Ordered::array();
  for (const auto& c : cameras) {
    Ordered o = Ordered::object();
    o["id"] = c.id;
    o["name"] = c.name;
    Ordered res = Ordered::array();
    for (const auto& [w, h] : c.resolutions) res.push_back(Ordered::array({w, h}));
    o["resolutions"] = std::move(res);
    a.push_back(std::move(o));
  }
  return a;
}

// Succeeds with a not-ready record instead of failing, because run_cli gives up on a readiness
// error. This way --list-sources still prints a full report, with three empty lists.
class UnbuiltInventory final : public CaptureInventory {
 public:
  Result<std::pair<CaptureReadiness, CaptureReadiness>> capture_readiness() override {
    CaptureReadiness r;
    r.summary = "Capture is not available in this build yet";
    r.blockers = {"capture is not built yet"};
    return std::make_pair(r, r);
  }
  Result<std::vector<CaptureTargetInfo>> list_screens() override { return std::vector<CaptureTargetInfo>{}; }
  Result<std::vector<CaptureTargetInfo>> list_windows() override { return std::vector<CaptureTargetInfo>{}; }
  Result<std::vector<CameraInfo>> list_cameras() override { return std::vector<CameraInfo>{}; }
};

// Drops the error of a failed listing, so the report shows it like a machine with nothing to list,
// and one failure does not cost the other listings.
template <class T>
std::vector<T> or_empty(Result<std::vector<T>> listing) {
  if (!listing) return {};
  return std::move(*listing);
}

}  // namespace

Result<std::unique_ptr<CaptureInventory>> make_unbuilt_inventory(AppStateHandle) {
  return std::unique_ptr<CaptureInventory>(std::make_unique<UnbuiltInventory>());
}

std::string list_sources_report(const CaptureReadiness& screen, const CaptureReadiness& window,
                                const std::vector<CaptureTargetInfo>& screens,
                                const std::vector<CaptureTargetInfo>& windows,
                                const std::vector<CameraInfo>& cameras) {
  Ordered report = Ordered::object();
  Ordered readiness = Ordered::object();
  readiness["screen"] = readiness_json(screen);
  readiness["window"] = readiness_json(window);
  report["capture_readiness"] = std::move(readiness);
  report["screens"] = targets_json(screens);
  report["windows"] = targets_json(windows);
  report["cameras"] = cameras_json(cameras);
  // Indents by two spaces and leaves non-ASCII characters unescaped. A name may hold invalid
  // UTF-8, on which dump throws by default; the replace handler writes U+FFFD in its place.
  return report.dump(2, ' ', false, Ordered::error_handler_t::replace);
}

Result<CliOutcome> run_cli(int argc, char** argv, const InventoryFactory& inventory, std::FILE* out) {
  CLI::App app{"ORVEX Studio", "orvex"};
  bool list_sources = false;
  std::optional<std::string> portal_smoke;
  app.add_flag("--list-sources", list_sources,
               "Print capture readiness and enumerated local sources as JSON, then exit")
      ->envname("LIST_SOURCES");
  app.add_option("--wayland-portal-smoke", portal_smoke,
                 "Trigger a Linux Wayland ScreenCast portal smoke test and print the resulting PipeWire stream as "
                 "JSON, then exit (not available in this build, which captures through X11)")
      ->envname("WAYLAND_PORTAL_SMOKE")
      ->option_text("screen|window");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // A help request arrives here as an exception too. app.exit prints the fitting text and
    // returns the status, 0 for help; std::exit then ends the process, so the caller never sees
    // this case.
    std::exit(app.exit(e));
  }

  // This build has no ScreenCast portal path: it captures through X11.
  if (portal_smoke) return fail(std::string(kPortalSmokeUnavailable));
  // The portal request has been answered by now, so giving both options is an error and prints no
  // report.
  if (!list_sources) return CliOutcome::nothing_to_do;

  AppStateHandle state = make_app_state_handle(AppState::default_state());
  auto engine = inventory(state);
  if (!engine) return std::move(engine).error();
  // Readiness is required: its failure ends the command, while the three listings below fall back
  // to empty.
  auto readiness = (*engine)->capture_readiness();
  if (!readiness) return std::move(readiness).error();
  auto screens = or_empty((*engine)->list_screens());
  auto windows = or_empty((*engine)->list_windows());
  auto cameras = or_empty((*engine)->list_cameras());
  std::string text = list_sources_report(readiness->first, readiness->second, screens, windows, cameras);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
  return CliOutcome::handled;
}

std::optional<int> answer_command_line(int argc, char** argv, const InventoryFactory& inventory) {
  auto outcome = run_cli(argc, argv, inventory);
  if (!outcome) {
    std::fprintf(stderr, "ERROR: %s\n", outcome.message().c_str());
    return 1;
  }
  if (*outcome == CliOutcome::handled) return 0;
  // Empty means that no option asked for anything, which the caller must tell apart from status 0.
  return std::nullopt;
}

}  // namespace orvex
