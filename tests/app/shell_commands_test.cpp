// The command bodies the shell holds so far, through the dispatcher and
// through tools/orvex-cmd with a stored state.
#include <gtest/gtest.h>

#include "app/commands/command_families.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/rows/result_writers.hpp"
#include "state/record_writers.hpp"
#include "state/state_file.hpp"
#include "media/publish/ingest_peer.hpp"
#include "support/child_pipes.hpp"
#include "support/rtmp_server.hpp"
#include "support/support.hpp"
#include "support/tls_front.hpp"

namespace orvex {
namespace {

// Only for a dispatcher that answers before dispatch returns: the callback writes into a local by
// reference, and that local is returned straight away. The dispatchers in these tests meet this by
// taking a runner that calls its task on the spot; with one that defers work, the result would
// still be empty and the late answer would write to a dead variable.
CommandOutcome call_inline(Dispatcher& d, std::string_view name, const JsonValue& args) {
  CommandOutcome got;
  d.dispatch(CommandCall{std::string(name), args}, [&](CommandOutcome o) { got = std::move(o); });
  return got;
}

TEST(ValidateStreamTarget, ChecksUrlAndKeyInOrder) {
  struct Case {
    const char* url;
    const char* key;
    bool ok;
    const char* text;
  };
  // The first failing check decides the text: a blank URL wins over a blank key, and a wrong
  // scheme over the short key "abc". Blanks are trimmed before the length is judged, so " abcde "
  // counts as 5 and fails where "abcdef" with 6 passes. The length is in bytes: three two-byte
  // letters make 6 and pass. The scheme must be lower case, while the provider's host and an
  // existing "/APP" path match in either case.
  const Case cases[] = {
      {"", "abcdef", false, "RTMP URL is required"},
      {" \t", "", false, "RTMP URL is required"},
      {"  rtmp://x ", "  ", false, "Stream key is required"},
      {"http://x", "abc", false, "RTMP URL must start with rtmp:// or rtmps://"},
      {"RTMP://x", "abcdef", false, "RTMP URL must start with rtmp:// or rtmps://"},
      {"rtmp://x", "abcde", false, "Stream key appears too short"},
      {"rtmp://x", " abcde ", false, "Stream key appears too short"},
      {"rtmp://x", "abcdef", true, "Target looks valid"},
      {"\xc2\xa0rtmp://x\xe3\x80\x80", "\xc3\xa9\xc3\xa9\xc3\xa9", true, "Target looks valid"},
      {"rtmps://x", "abcdef", true, "Target looks valid (using secure RTMPS transport)"},
      {"rtmp://LIVE.twitch.tv", "abcdef", true, "Target looks valid (added '/app' path for provider compatibility)"},
      {"rtmp://a.contribute.live-video.net/APP", "abcdef", true, "Target looks valid"},
      {"rtmps://live.twitch.tv", "abcdef", true,
       "Target looks valid (added '/app' path for provider compatibility, using secure RTMPS transport)"},
  };
  auto shared = SharedState::create(AppState::default_state());
  Dispatcher d(shared, nullptr, [](std::function<void()> t) { t(); });
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " / " + c.key);
    JsonValue args = {{"target", {{"label", "L"}, {"url", c.url}, {"stream_key", c.key}}}};
    auto got = call_inline(d, "validate_stream_target", args);
    EXPECT_EQ(got.ok, c.ok);
    // A success carries serialized JSON, so the expected text is dumped to gain its quotes; an
    // error is compared as plain text.
    if (c.ok)
      EXPECT_EQ(got.json, JsonValue(c.text).dump());
    else
      EXPECT_EQ(got.error, c.text);
  }
}

// The target check and the dry run say which of an RTMPS ingest's two checks
// failed, and neither sends it anything; a trusted one takes the dry run.
TEST(ValidateStreamTarget, AndTheDryRunSayWhyAnRtmpsIngestIsNotTrusted) {
  test::RtmpServer server;
  if (!server.running()) GTEST_SKIP() << "nginx with the rtmp module is not available";
  test::TestCertificates certs;
  if (!certs.ok()) GTEST_SKIP() << "the openssl program could not make the test certificates";
  // Set before the first call and kept for the whole test, because the "trusted" certificate at
  // the end has to pass against this CA.
  test::ScopedEnv trust(kTestTrustFileVariable, certs.ca().c_str());
  auto shared = SharedState::create(AppState::default_state());
  Dispatcher d(shared, nullptr, [](std::function<void()> t) { t(); });
  const std::pair<const char*, std::string_view> refused[] = {
      {"self_signed", kIngestNotTrusted},
      {"other_name", kIngestForAnotherName},
  };
  auto args = [](const test::TlsFront& front) {
    const std::string url = "rtmps://127.0.0.1:" + std::to_string(front.port()) + "/live";
    return JsonValue({{"target", {{"label", "L"}, {"url", url}, {"stream_key", "checked_tls_key"}}}});
  };
  for (const auto& [cert, text] : refused) {
    SCOPED_TRACE(cert);
    // A new front for each certificate, so the empty received() below speaks for these two calls
    // alone.
    test::TlsFront front(certs.cert(cert), certs.key(cert), server.port());
    EXPECT_EQ(call_inline(d, "validate_stream_target", args(front)).error, text);
    EXPECT_EQ(call_inline(d, "stream_dry_run", args(front)).error, text);
    EXPECT_EQ(front.received(), "");
  }
  // Still zero after four refused calls, so the single publish counted at the end belongs to the
  // trusted front, where the target check and the dry run together make just one.
  EXPECT_EQ(server.publish_count(), 0u);
  test::TlsFront trusted(certs.cert("trusted"), certs.key("trusted"), server.port());
  EXPECT_EQ(call_inline(d, "validate_stream_target", args(trusted)).json,
            JsonValue("Target looks valid (using secure RTMPS transport)").dump());
  EXPECT_EQ(call_inline(d, "stream_dry_run", args(trusted)).json,
            JsonValue("Dry run succeeded (10s synthetic stream sent)").dump());
  EXPECT_EQ(server.publish_count(), 1u) << server.error_log();
}

// Screen capture needs no permission here: the answer says that there is
// nothing to open (the device permissions: tests/app/commands/system_test.cpp).
TEST(OpenSystemPermission, ScreenAndUnknownNamesHaveNoSettingsToOpen) {
  auto shared = SharedState::create(AppState::default_state());
  Dispatcher d(shared, nullptr, [](std::function<void()> t) { t(); });
  // An empty name gets no text of its own: it takes the unknown-name answer, with nothing between
  // the quotes.
  const std::pair<const char*, const char*> cases[] = {
      {"screen", "Screen capture needs no system permission on this desktop, so there are no settings to open."},
      {"", "No system settings are known for the permission ''."},
      {"other", "No system settings are known for the permission 'other'."},
  };
  for (const auto& [name, error] : cases) {
    auto got = call_inline(d, "open_system_permission", JsonValue({{"permission", name}}));
    EXPECT_FALSE(got.ok) << name;
    EXPECT_EQ(got.error, error);
  }
}

TEST(StateReads, AnswerTheStoredStateThroughTheCommandRunner) {
  test::TempDir dir;
  // These changes go to the child and must name the same folders as the scoped variables around
  // the save below; otherwise the child would not find the saved state.
  test::EnvChanges env = {{"APPDATA", dir.path().string()},
                          {"XDG_DATA_HOME", (dir.path() / "data").string()},
                          {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                          {"NO_COLOR", "1"}};
  AppState state = AppState::default_state();
  // The quotes in the name have to survive saving, loading and the answer's JSON escaping.
  state.scenes[0].name = "Studio \"A\"";
  state.settings.rtmp_targets.push_back({"Main", "rtmp://127.0.0.1/live", "live_abcdef", std::nullopt});
  state.settings.hotkeys = {{"scene_1", "F5"}};
  {
    test::ScopedEnv appdata("APPDATA", dir.path().c_str());
    test::ScopedEnv data("XDG_DATA_HOME", (dir.path() / "data").c_str());
    test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
    ASSERT_TRUE(save_app_state(state).ok());
  }
  // The child's log goes to a file, which keeps it apart from the answer lines read from the pipe
  // and lets it be searched at the end.
  std::string err_path = (dir.path() / "stderr.log").string();
  test::PipedChild child({test::orvex_cmd_path(), "--serial"}, env, err_path);
  ASSERT_TRUE(child.running());

  std::string scenes, settings, hotkeys;
  // The expected answers come from the same writers, run on the state in memory, so the
  // comparisons check the trip through the file and the command runner rather than the writers'
  // format.
  write_scenes_json(state.scenes, scenes);
  write_app_settings_json(state.settings, settings);
  write_hotkey_list_json(state.settings.hotkeys, hotkeys);
  ASSERT_TRUE(child.write_line(R"({"cmd":"get_scenes"})"));
  // The whole line is compared, member order and spacing included; a request without an id gets an
  // answer without one.
  EXPECT_EQ(child.read_line(), R"({"cmd":"get_scenes","ok":)" + scenes + "}");
  ASSERT_TRUE(child.write_line(R"({"cmd":"get_settings"})"));
  EXPECT_EQ(child.read_line(), R"({"cmd":"get_settings","ok":)" + settings + "}");
  ASSERT_TRUE(child.write_line(R"({"cmd":"get_hotkeys"})"));
  // Spelled out by hand, unlike the two above: the stored pair scene_1 and F5 is answered as an
  // object with named members.
  EXPECT_EQ(child.read_line(), R"({"cmd":"get_hotkeys","ok":[{"action":"scene_1","accelerator":"F5"}]})");
  // Waits for the child to exit before its log is read, so the two searches for absent text see
  // all of it.
  EXPECT_EQ(child.finish(), 0);

  // Searching the expected text is enough, as the child's answer was found equal to it above.
  EXPECT_NE(settings.find("\"stream_key\":\"live_abcdef\""), std::string::npos) << "the page gets the plain key";
  std::string err = test::read_file(err_path);
  EXPECT_EQ(err.find("Could not load saved state"), std::string::npos) << err;
  EXPECT_EQ(err.find("live_abcdef"), std::string::npos) << "no stream key in the log";
}

}  // namespace
}  // namespace orvex
