// The capture-target and device listings and the readiness, through
// tools/orvex-cmd against a private X server and a private PulseAudio server.
#include <gtest/gtest.h>

#include "cmd_session.hpp"
#include "support/pulse_server.hpp"
#include "support/x_test_window.hpp"
#include "support/xvfb.hpp"

namespace orvex {
namespace {

// Runs the listing commands in one serial session of the tool and compares the answers with what
// the test has set up and with each other. The first test provides a private display, a sound
// server and a titled window; the second takes away the windows, the sound server and finally the
// display. Answers are picked by the position of their call, so the session's status is checked
// before the full lists are read.
class Listings : public test::OrvexCmdTest {};

// The order is fixed by the tests, which use indexes: 0 is the screens, 5 the readiness and 6 the
// cameras.
const std::vector<test::Call> kListingCalls = {{"list_screens"},      {"list_windows"},       {"list_games"},
                                               {"list_audio_inputs"}, {"list_audio_outputs"}, {"get_capture_readiness"},
                                               {"list_cameras"}};

TEST_F(Listings, AnswerTheMachinesScreensWindowsAndAudioDevicesWithAMatchingReadiness) {
  // The servers and the window are locals that must outlive the run. They are destroyed in reverse
  // order, so the window goes before its display.
  test::Xvfb x(1600, 900);
  ASSERT_TRUE(x.ok());
  test::PulseServer pulse;
  ASSERT_TRUE(pulse.ok()) << pulse.log();
  test::TestWindowSpec spec;
  spec.title = "Orvex listing test";
  test::TestWindow window(spec);
  ASSERT_TRUE(window.ok());

  auto s = run(kListingCalls);
  ASSERT_EQ(s.status, 0) << s.log;
  JsonValue screens = ok_value(s.answers[0]);
  // Must be fatal, since the first element is read next.
  ASSERT_EQ(screens.size(), 1u) << s.answers[0];
  EXPECT_EQ(screens[0]["id"].get<std::string>().rfind("display:", 0), 0u);
  EXPECT_EQ(screens[0]["width"], 1600);
  EXPECT_EQ(screens[0]["height"], 900);

  JsonValue windows = ok_value(s.answers[1]);
  ASSERT_TRUE(windows.is_array()) << s.answers[1];
  bool found = false;
  for (const auto& w : windows) {
    EXPECT_EQ(w["id"].get<std::string>().rfind("window:", 0), 0u);
    // Windows are listed with size 0 by 0, even the test's own, which is really open.
    EXPECT_EQ(w["width"], 0);
    EXPECT_EQ(w["height"], 0);
    found = found || w["name"] == "Orvex listing test";
  }
  EXPECT_TRUE(found) << s.answers[1];
  // Compares the answer text, so the order and the fields must agree too.
  EXPECT_EQ(s.answers[2], s.answers[1]) << "games are the window list";

  // The PulseAudio name is the id; the name is the description people read.
  auto has_device = [](const JsonValue& list, const std::string& id, const std::string& name) {
    for (const auto& d : list)
      if (d["id"] == id) return d["name"] == name && d["sample_rate"] == 44100 && d["channels"] == 2;
    return false;
  };
  EXPECT_TRUE(has_device(ok_value(s.answers[3]), "orvex_test.monitor", "Monitor of Null Output")) << s.answers[3];
  EXPECT_TRUE(has_device(ok_value(s.answers[4]), "orvex_test", "Null Output")) << s.answers[4];

  JsonValue readiness = ok_value(s.answers[5]);
  ASSERT_TRUE(readiness.is_object()) << s.answers[5];
  for (const char* kind : {"screen", "window"}) {
    const JsonValue& r = readiness[kind];
    EXPECT_EQ(r["ready"], true) << kind;
    EXPECT_EQ(r["permission_required"], false);
    EXPECT_EQ(r["permission_granted"], true);
    EXPECT_EQ(r["blockers"], JsonValue::array());
  }
  // The readiness counts for itself, so its numbers must equal the lengths of the lists answered
  // earlier in the session.
  EXPECT_EQ(readiness["screen"]["targets_detected"], screens.size());
  EXPECT_EQ(readiness["window"]["targets_detected"], windows.size());
  // Looks at the raw text because the parsed checks above do not fix the order of the keys.
  EXPECT_EQ(s.answers[5].find(R"("ok":{"screen":{"ready":true,"permission_required":false,)"), 0u) << s.answers[5];

  // No camera device exists here: an empty list, or the camera layer's own failure text.
  EXPECT_TRUE(ok_value(s.answers[6]).is_array() || s.answers[6].rfind("\"error\":\"", 0) == 0) << s.answers[6];
}

TEST_F(Listings, WithoutWindowsOrAudioServerTheListsAreEmptyOrTheAudioSystemsFailure) {
  test::Xvfb x(1280, 720);
  ASSERT_TRUE(x.ok());
  // The socket path does not exist, so connecting fails instead of reaching a sound server of the
  // machine.
  auto s = run(kListingCalls, {{"PULSE_SERVER", "unix:/nonexistent/orvex-no-pulse"}});
  ASSERT_EQ(s.status, 0) << s.log;
  EXPECT_EQ(s.answers[1], R"("ok":[])");
  EXPECT_EQ(s.answers[2], R"("ok":[])");
  EXPECT_EQ(s.answers[4].rfind(R"("error":"Failed to enumerate audio outputs: )", 0), 0u) << s.answers[4];
  JsonValue readiness = ok_value(s.answers[5]);
  // A display without windows is still a screen to capture, so only the window part is not ready.
  EXPECT_EQ(readiness["screen"]["ready"], true);
  const JsonValue& window = readiness["window"];
  EXPECT_EQ(window["ready"], false);
  EXPECT_EQ(window["targets_detected"], 0);
  EXPECT_EQ(window["summary"], "No capturable windows detected.");
  ASSERT_EQ(window["blockers"].size(), 4u);
  EXPECT_EQ(window["blockers"][0], "No windows were detected by the capture runtime.");

  // No display at all: every target list is empty and the command still answers.
  auto none = run({{"list_screens"}, {"list_windows"}, {"get_capture_readiness"}}, {{"DISPLAY", std::nullopt}});
  EXPECT_EQ(none.answers[0], R"("ok":[])");
  EXPECT_EQ(none.answers[1], R"("ok":[])");
  EXPECT_EQ(ok_value(none.answers[2])["screen"]["ready"], false);
  // The empty lists look the same as those of a display without windows; only this warning tells
  // the failure apart.
  EXPECT_NE(none.log.find("WARN orvex::media::capture: Capture target enumeration failed"), std::string::npos);
}

}  // namespace
}  // namespace orvex
