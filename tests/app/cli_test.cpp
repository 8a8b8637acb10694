/*
 * Checks the command-line options at two levels. The first tests start the built program as a
 * child process and look at its exit status, stdout and stderr; the later ones call run_cli in
 * this process with a fake inventory and a memory stream, which lets them force failures and
 * compare the report to the last byte. Options can also come from LIST_SOURCES and
 * WAYLAND_PORTAL_SMOKE, so both helpers set up these two variables before each run. Without that,
 * a value in the developer's shell could change the results.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "app/cli.hpp"
#include "support/child_pipes.hpp"
#include "support/support.hpp"
#include "support/x_test_window.hpp"
#include "support/xvfb.hpp"

namespace orvex {
namespace {

// The tests compare this with the child's entire stderr, final newline included, so one additional
// log line there would fail them.
const std::string kPortalError =
    "ERROR: --wayland-portal-smoke is not available in this build: it captures through X11, not the Wayland "
    "ScreenCast portal\n";

// The program with neither option variable set unless a case sets it.
test::RunResult run_orvex(const std::vector<std::string>& args, test::EnvChanges env = {}) {
  // try_emplace leaves an existing entry alone, so a case that passes LIST_SOURCES keeps its
  // value; plain assignment would overwrite it.
  env.try_emplace("LIST_SOURCES", std::nullopt);
  env.try_emplace("WAYLAND_PORTAL_SMOKE", std::nullopt);
  std::vector<std::string> argv = {test::orvex_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::run_captured(argv, env);
}

TEST(CommandLine, ListSourcesPrintsTheReportAndExitsZero) {
  test::TempDir appdata;
  // A stored state that cannot be read: the report never looks at it.
  std::FILE* f = std::fopen((appdata.path() / "state.json").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("not json", f);
  std::fclose(f);
  // Debug logging is requested on purpose: stderr must still be empty, and stdout must parse as
  // one JSON document.
  auto r = run_orvex({"--list-sources"}, {{"APPDATA", appdata.path().string()}, {"ORVEX_LOG", "debug"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Has to be an ASSERT, because back() on an empty string is undefined.
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  // ordered_json keeps the keys in the order they were printed. The plain json type sorts them,
  // which would put "cameras" first and defeat the order checks below.
  auto report = nlohmann::ordered_json::parse(r.out);
  std::vector<std::string> keys;
  for (auto& [k, v] : report.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"capture_readiness", "screens", "windows", "cameras"}));
  std::vector<std::string> readiness_keys;
  for (auto& [k, v] : report["capture_readiness"].items()) readiness_keys.push_back(k);
  EXPECT_EQ(readiness_keys, (std::vector<std::string>{"screen", "window"}));
  std::vector<std::string> record_keys;
  for (auto& [k, v] : report["capture_readiness"]["screen"].items()) record_keys.push_back(k);
  EXPECT_EQ(record_keys, (std::vector<std::string>{"ready", "permission_required", "permission_granted",
                                                   "targets_detected", "summary", "blockers"}));
  EXPECT_NE(r.out.find("\n  \"cameras\": []\n}"), std::string::npos) << r.out;
}

TEST(CommandLine, ListSourcesReportsTheRealScreenAndWindowsOfTheDisplay) {
  // Declared before the window so that it is destroyed after it; the display outlives its client.
  test::Xvfb xvfb(800, 600);
  ASSERT_TRUE(xvfb.ok());
  test::TestWindow window({.x = 10, .y = 10, .width = 200, .height = 100, .rgb = 0x00ff00, .title = "Listed window"});
  ASSERT_TRUE(window.ok());
  test::TempDir appdata;
  auto r = run_orvex({"--list-sources"}, {{"APPDATA", appdata.path().string()}, {"DISPLAY", xvfb.display()}});
  ASSERT_EQ(r.status, 0) << r.err;
  auto report = nlohmann::json::parse(r.out);
  ASSERT_EQ(report["screens"].size(), 1u) << r.out;
  EXPECT_EQ(report["screens"][0]["width"], 800);
  EXPECT_EQ(report["screens"][0]["height"], 600);
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // id is left open.
  EXPECT_EQ(report["screens"][0]["id"].get<std::string>().rfind("display:", 0), 0u);
  // Searches by title instead of checking the count, so other windows in the list do not matter.
  bool listed = false;
  for (const auto& w : report["windows"]) listed = listed || w["name"] == "Listed window";
  EXPECT_TRUE(listed) << r.out;
  EXPECT_EQ(report["capture_readiness"]["screen"]["ready"], true) << r.out;
  EXPECT_EQ(report["capture_readiness"]["screen"]["summary"],
            "Screen capture ready. X11 capture (XShm, Composite, RandR) is available.");
  EXPECT_EQ(report["capture_readiness"]["window"]["ready"], true) << r.out;
}

TEST(CommandLine, EnvironmentVariablesCountAsOptions) {
  for (const char* truthy : {"1", "true"}) {
    auto r = run_orvex({}, {{"LIST_SOURCES", truthy}});
    EXPECT_EQ(r.status, 0) << truthy;
    EXPECT_NE(r.out.find("\"capture_readiness\""), std::string::npos) << truthy;
  }
  auto r = run_orvex({}, {{"WAYLAND_PORTAL_SMOKE", "window"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kPortalError);
  EXPECT_EQ(r.out, "");
}

TEST(CommandLine, PortalSmokeFailsWithStatusOneWhateverItsValue) {
  // The last row gives both options: the portal failure wins, and the empty stdout shows that it
  // is decided before any report is printed.
  for (auto args : std::vector<std::vector<std::string>>{{"--wayland-portal-smoke", "anything"},
                                                         {"--wayland-portal-smoke", "screen"},
                                                         {"--list-sources", "--wayland-portal-smoke", "screen"}}) {
    auto r = run_orvex(args);
    EXPECT_EQ(r.status, 1) << args.back();
    EXPECT_EQ(r.err, kPortalError);
    EXPECT_EQ(r.out, "") << "no report when the portal option fails";
  }
}

TEST(CommandLine, ParserAnswersHelpAndUsageErrors) {
  auto help = run_orvex({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("ORVEX Studio"), std::string::npos);
  EXPECT_NE(help.out.find("--list-sources"), std::string::npos);
  EXPECT_NE(help.out.find("screen|window"), std::string::npos);

  auto bad = run_orvex({"--bogus"});
  // Usage errors need a status other than 1, which the portal failure uses, so that callers can
  // tell the two apart.
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("--bogus"), std::string::npos);
}

// An inventory whose steps can be made to fail.
class FakeInventory final : public CaptureInventory {
 public:
  // Two separate switches, because the report treats the failures differently: a failed readiness
  // check fails the whole run, a failed listing becomes an empty array.
  bool readiness_fails = false;
  bool listings_fail = false;
  Result<std::pair<CaptureReadiness, CaptureReadiness>> capture_readiness() override {
    if (readiness_fails) return fail("readiness check failed");
    // The two records differ in every field, so swapped records or mixed-up flags change the
    // report. The quotes in the window's blocker exercise JSON escaping.
    CaptureReadiness screen{true, false, true, 1, "1 display", {}};
    CaptureReadiness window{false, true, false, 0, "no windows", {"blocked \"here\""}};
    return std::make_pair(screen, window);
  }
  Result<std::vector<CaptureTargetInfo>> list_screens() override {
    if (listings_fail) return fail("x");
    return std::vector<CaptureTargetInfo>{{"display:1", "screen", 1920, 1080}};
  }
  Result<std::vector<CaptureTargetInfo>> list_windows() override {
    if (listings_fail) return fail("x");
    return std::vector<CaptureTargetInfo>{};
  }
  Result<std::vector<CameraInfo>> list_cameras() override {
    if (listings_fail) return fail("x");
    return std::vector<CameraInfo>{{"cam0", "Cam", {{1920, 1080}, {1280, 720}}}};
  }
};

struct CliRun {
  Result<CliOutcome> outcome = CliOutcome::nothing_to_do;
  std::string out;
};

// Runs run_cli with the given arguments and returns its outcome with the text it wrote. A null
// `setup` leaves the fake inventory at its defaults; `engine_fails` makes the factory fail before
// an inventory exists, so `setup` is then not called.
CliRun run_in_process(std::vector<std::string> args, std::function<void(FakeInventory&)> setup,
                      bool engine_fails = false, const char* list_sources = nullptr,
                      const char* portal_smoke = nullptr) {
  test::ScopedEnv list("LIST_SOURCES", list_sources);
  test::ScopedEnv smoke("WAYLAND_PORTAL_SMOKE", portal_smoke);
  args.insert(args.begin(), "orvex");
  // These pointers refer to the strings in `args`, which must not be changed or resized from here
  // on. The closing null mirrors main's argv and is not counted in the argc passed below.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  char* buf = nullptr;
  std::size_t len = 0;
  std::FILE* out = open_memstream(&buf, &len);
  CliRun run;
  run.outcome = run_cli(
      static_cast<int>(args.size()), argv.data(),
      [&](AppStateHandle state) -> Result<std::unique_ptr<CaptureInventory>> {
        // EXPECT rather than ASSERT: a failing ASSERT does a plain return, which does not compile
        // in a lambda that returns a value.
        EXPECT_EQ(state->snapshot().scenes.size(), 1u) << "the report starts from the first-run state";
        if (engine_fails) return fail("engine could not start");
        auto inventory = std::make_unique<FakeInventory>();
        if (setup) setup(*inventory);
        return std::unique_ptr<CaptureInventory>(std::move(inventory));
      },
      out);
  // Closing comes first: open_memstream guarantees `buf` and `len` only after a flush or close.
  // The buffer then belongs to the caller, hence the free after copying.
  std::fclose(out);
  run.out.assign(buf, len);
  std::free(buf);
  return run;
}

TEST(RunCli, NothingToDoWithoutOptions) {
  auto r = run_in_process({}, nullptr);
  ASSERT_TRUE(r.outcome.ok());
  EXPECT_EQ(*r.outcome, CliOutcome::nothing_to_do);
  EXPECT_EQ(r.out, "");
}

// An empty variable counts as unset; LIST_SOURCES reads as a switch value.
TEST(RunCli, EnvironmentValuesThatDoNotAskForAnything) {
  for (auto [list, smoke] : std::vector<std::pair<const char*, const char*>>{{"", nullptr}, {"0", nullptr},
                                                                             {"false", nullptr}, {nullptr, ""}}) {
    auto r = run_in_process({}, nullptr, false, list, smoke);
    ASSERT_TRUE(r.outcome.ok());
    EXPECT_EQ(*r.outcome, CliOutcome::nothing_to_do) << (list ? list : "-") << " " << (smoke ? smoke : "-");
  }
  // The counterpart to "0" and "false" above: "yes" turns the switch on.
  auto yes = run_in_process({}, nullptr, false, "yes", nullptr);
  ASSERT_TRUE(yes.outcome.ok());
  EXPECT_EQ(*yes.outcome, CliOutcome::handled);
}

TEST(RunCli, ReportLayoutIsThePrettyStateLayout) {
  auto r = run_in_process({"--list-sources"}, nullptr);
  ASSERT_TRUE(r.outcome.ok());
  EXPECT_EQ(*r.outcome, CliOutcome::handled);
  // Compared whole, including the final newline. Empty arrays stay on one line, while each
  // resolution is a nested array with one number per line.
  const char* expected = R"({
  "capture_readiness": {
    "screen": {
      "ready": true,
      "permission_required": false,
      "permission_granted": true,
      "targets_detected": 1,
      "summary": "1 display",
      "blockers": []
    },
    "window": {
      "ready": false,
      "permission_required": true,
      "permission_granted": false,
      "targets_detected": 0,
      "summary": "no windows",
      "blockers": [
        "blocked \"here\""
      ]
    }
  },
  "screens": [
    {
      "id": "display:1",
      "name": "screen",
      "width": 1920,
      "height": 1080
    }
  ],
  "windows": [],
  "cameras": [
    {
      "id": "cam0",
      "name": "Cam",
      "resolutions": [
        [
          1920,
          1080
        ],
        [
          1280,
          720
        ]
      ]
    }
  ]
}
)";
  EXPECT_EQ(r.out, expected);
}

TEST(RunCli, FailedListingsGiveEmptyArraysAndFailedChecksFail) {
  auto listings = run_in_process({"--list-sources"}, [](FakeInventory& i) { i.listings_fail = true; });
  ASSERT_TRUE(listings.outcome.ok());
  // The outcome is still a success, and the three keys remain, each with an empty array.
  EXPECT_NE(listings.out.find("\"screens\": [],\n  \"windows\": [],\n  \"cameras\": []\n}"), std::string::npos);

  auto readiness = run_in_process({"--list-sources"}, [](FakeInventory& i) { i.readiness_fails = true; });
  ASSERT_FALSE(readiness.outcome.ok());
  EXPECT_EQ(readiness.outcome.message(), "readiness check failed");
  // Empty output means the readiness result is obtained before anything is written, so a failure
  // leaves no partial JSON.
  EXPECT_EQ(readiness.out, "");

  auto engine = run_in_process({"--list-sources"}, nullptr, true);
  ASSERT_FALSE(engine.outcome.ok());
  EXPECT_EQ(engine.outcome.message(), "engine could not start");
  EXPECT_EQ(engine.out, "");
}

}  // namespace
}  // namespace orvex
