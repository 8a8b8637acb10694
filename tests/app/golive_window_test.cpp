// Going live in the real window under a private X server: the user clicks
// Go Live and End Stream with the pointer, the stream reaches a loopback RTMP
// server, and a picture of the screen shows the studio on air; the address
// field, its credentials masked, takes the real pointer's and keyboard's
// gestures as a plain text field does; and a Go Live to a new destination,
// answered late, leaves that destination the one a restart brings back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include "state/model.hpp"
#include "state/state_file.hpp"
#include "support/rtmp_server.hpp"
#include "support/support.hpp"
#include "support/window_probe.hpp"
#include "support/xvfb.hpp"

namespace {

using namespace std::chrono_literals;
using orvex::test::Probe;
using orvex::test::run;

std::string output_dir() {
  std::string dir = std::string(ORVEX_TEST_BIN_DIR) + "/../test-output/golive_window";
  std::filesystem::create_directories(dir);
  return dir;
}

// The studio in the real window under a private X server, with a web view
// profile and a state folder ($APPDATA) of its own that outlast each window.
class GoLiveWindow : public ::testing::Test {
 protected:
  orvex::test::Xvfb x{1600, 1000};
  orvex::test::PrivateProfile profile;
  orvex::test::TempDir appdata;
  orvex::test::ScopedEnv env{"APPDATA", appdata.path().c_str()};
  const std::string out = output_dir();

  // Opens the studio's window on the state folder (its log in `log_name`
  // under out) and waits until the studio is ready.
  void open_studio(std::unique_ptr<Probe>& probe, const std::string& log_name) {
    ASSERT_TRUE(x.ok());
    probe = std::make_unique<Probe>(out + "/" + log_name, true);
    ASSERT_TRUE(probe->ok());
    ASSERT_EQ(probe->wait_line("loaded"), "loaded");
    ASSERT_EQ(probe->eventually("document.getElementById('logs').textContent.includes('Studio ready')", "true", 60s),
              "true");
  }

  // A show saved in the state folder: one scene whose layer is a picture
  // file (no capture needed), and `url` with `key` as the destination.
  void save_show(const std::string& url, const std::string& key) {
    const std::string picture = (appdata.path() / "card.png").string();
    ASSERT_EQ(run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=640x360", "-frames:v", "1", picture}),
              0);
    orvex::AppState stored = orvex::AppState::default_state();
    ASSERT_FALSE(stored.scenes.empty());
    orvex::SceneSource card;
    card.id = "card-source";
    card.name = "Card";
    card.kind = orvex::SourceKind::image;
    card.transform = {0, 0, 1, 1, 0, 1};
    card.config["path"] = picture;
    stored.scenes[0].sources.push_back(card);
    stored.active_scene_id = stored.scenes[0].id;
    stored.settings.rtmp_targets = {{"Custom", url, key, std::string("custom")}};
    // A programme this machine encodes at its rate while other work takes
    // most cores: the health read is the delivery measured at the ingest.
    stored.settings.output.width = 640;
    stored.settings.output.height = 360;
    stored.settings.output.fps = 30;
    stored.settings.output.video_bitrate = 1000;
    ASSERT_TRUE(orvex::save_app_state(stored).ok());
  }
};

// The page's log rows that hold `text`, counted in the page.
std::string log_rows_with(const std::string& text) {
  return "[...document.querySelectorAll('#logs > .log')].filter((r) => r.textContent.includes(" +
         ::testing::PrintToString(text) + ")).length";
}

TEST_F(GoLiveWindow, GoLiveAndEndStreamByRealClicksWithAPictureOnAir) {
  orvex::test::RtmpServer rtmp;
  ASSERT_TRUE(rtmp.running()) << rtmp.error_log();
  const std::string key = "windowkey" + std::to_string(::getpid());
  ASSERT_NO_FATAL_FAILURE(save_show(rtmp.live_url(), key));

  std::unique_ptr<Probe> opened;
  ASSERT_NO_FATAL_FAILURE(open_studio(opened, "probe.log"));
  Probe& probe = *opened;
  EXPECT_EQ(probe.call("return document.getElementById('streamKeyVisible').type"), "\"password\"");

  orvex::test::click_element(probe, "#btnGoLive");
  orvex::test::accept_dialog_if_shown(5s);
  EXPECT_EQ(probe.eventually("document.getElementById('logs').textContent.includes('Go Live confirmed: outbound frames detected.')",
                             "true", 40s),
            "true");
  std::string streams;
  EXPECT_EQ(orvex::test::probe_live_stream(rtmp.live_url() + "/" + key, "stream=codec_type", &streams), 0);
  EXPECT_NE(streams.find("video"), std::string::npos) << streams;
  EXPECT_EQ(probe.eventually("document.getElementById('statusText').textContent", "\"Live (healthy)\"", 15s),
            "\"Live (healthy)\"");
  EXPECT_EQ(probe.eventually("document.getElementById('btnGoLive').classList.contains('btn-live--on-air')", "true"), "true");
  EXPECT_EQ(probe.call("return document.getElementById('workflowHint').textContent"),
            "\"You are on air. Keep the stage stable and watch health before making changes.\"");

  // The screen as the user sees it while on air.
  const std::string shot = out + "/live.png";
  ASSERT_EQ(run({"ffmpeg", "-v", "error", "-y", "-f", "x11grab", "-video_size", "1600x1000", "-i", x.display(),
                 "-frames:v", "1", shot}),
            0);
  EXPECT_GT(std::filesystem::file_size(shot), 10000u);

  // The stream's ffmpeg dies: the end is told, the preview (which ran in it) comes back with new
  // pictures from one start of the native side (the page starts nothing), and the banner goes at
  // the user's next click.
  const auto live = orvex::test::live_ffmpeg_pids(probe.pid());
  ASSERT_EQ(live.size(), 1u);
  const std::string starts =
      "[...document.querySelectorAll('#logs > .log')].filter((r) => r.textContent.endsWith('Preview started')).length";
  const std::string before = probe.call("return " + starts);
  const std::size_t lines_before_kill = probe.line_count();
  ASSERT_EQ(::kill(live[0], SIGKILL), 0);
  const auto killed_at = std::chrono::steady_clock::now();
  EXPECT_EQ(probe.eventually("document.getElementById('guardrailBanner').textContent.startsWith('Stream ended')", "true",
                             15s),
            "true");
  // The window draws the pictures itself: its count of drawn pictures grows.
  EXPECT_EQ(probe.call("return document.documentElement.classList.contains('native-preview')"), "true");
  const auto drawn = [&probe]() -> long long {
    probe.send("pictures");
    const std::string line = probe.wait_line("pictures ", 10s);
    return line.empty() ? -1 : std::stoll(line.substr(9));
  };
  const long long drawn_before = drawn();
  ASSERT_GE(drawn_before, 0);
  bool more = false;
  for (auto until = std::chrono::steady_clock::now() + 30s; !more && std::chrono::steady_clock::now() < until;) {
    more = drawn() > drawn_before + 5;
    if (!more) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(more) << "new preview pictures";
  // Past the span after which the page would start a preview whose pictures did not come back.
  const std::string return_ms = probe.call("return (await import('/modules/actions/stream.js')).PREVIEW_RETURN_MS");
  ASSERT_TRUE(std::all_of(return_ms.begin(), return_ms.end(), ::isdigit) && !return_ms.empty()) << return_ms;
  std::this_thread::sleep_until(killed_at + std::chrono::milliseconds(std::stol(return_ms)) + 2s);
  EXPECT_EQ(probe.call("return " + starts), before) << "the page started no preview";
  std::size_t preview_starts = 0;
  for (const auto& line : probe.lines_since(lines_before_kill))
    preview_starts += line.find("FFmpeg preview pipeline started") != std::string::npos ? 1 : 0;
  EXPECT_EQ(preview_starts, 1u) << "one preview start after the end";
  // The status line follows the page's own poll of the stream's status.
  EXPECT_EQ(probe.eventually("document.getElementById('statusText').textContent", "\"Ready\"", 15s), "\"Ready\"");
  orvex::test::click_element(probe, "#guardrailBanner");
  EXPECT_EQ(probe.eventually("document.getElementById('guardrailBanner').textContent", "\"\""), "\"\"");

  orvex::test::click_element(probe, "#btnStopLive");
  EXPECT_EQ(probe.eventually("document.getElementById('statusText').textContent", "\"Ready\"", 15s), "\"Ready\"");
  EXPECT_EQ(probe.eventually("document.getElementById('btnGoLive').classList.contains('btn-live--on-air')", "false"), "false");
  EXPECT_EQ(probe.call("return await __ORVEX__.core.invoke('get_stream_status', {}).then((s) => s.live)"), "false");
  EXPECT_EQ(probe.call("return document.getElementById('guardrailBanner').textContent"), "\"\"");
  // The key reached neither the page's log nor a native log line.
  EXPECT_EQ(probe.call("return document.getElementById('logs').textContent.includes('" + key + "')"), "false");
  bool started_logged = false;
  for (const auto& line : probe.lines_since(0)) {
    started_logged = started_logged || line.find("Starting stream") != std::string::npos;
    EXPECT_EQ(line.find(key), std::string::npos) << line;
  }
  EXPECT_TRUE(started_logged);
  probe.send("close");
  EXPECT_EQ(probe.wait_exit(), 0);
}

// The screen point at `fraction` of the width of the first element matching `selector`, mid-height.
std::pair<int, int> point_in(Probe& probe, const std::string& selector, double fraction) {
  const std::string at = probe.call("const el = document.querySelector(" + ::testing::PrintToString(selector) +
                                    "); el.scrollIntoView({block: 'center'}); const r = el.getBoundingClientRect(); "
                                    "return [Math.round(r.left + r.width * " + std::to_string(fraction) +
                                    "), Math.round(r.top + r.height / 2)]");
  std::smatch m;
  if (!std::regex_match(at, m, std::regex("\\[(\\d+),(\\d+)\\]"))) return {-1, -1};
  auto [wx, wy] = orvex::test::window_origin();
  return {wx + std::stoi(m[1]), wy + std::stoi(m[2])};
}

// `count` presses of the real pointer's first button at `fraction` of the element's width.
void press_at(Probe& probe, const std::string& selector, double fraction, int count) {
  auto [x, y] = point_in(probe, selector, fraction);
  ASSERT_GE(x, 0) << selector;
  ASSERT_EQ(run({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "--repeat",
                 std::to_string(count), "--delay", "90", "1"}),
            0);
}

void keys(const std::vector<std::string>& names) {
  std::vector<std::string> args = {"xdotool", "key", "--delay", "60"};
  args.insert(args.end(), names.begin(), names.end());
  ASSERT_EQ(run(args), 0);
}

void type_text(const std::string& text) { ASSERT_EQ(run({"xdotool", "type", "--delay", "60", text}), 0); }

std::string field_value(Probe& probe, const std::string& id) {
  return probe.call("return document.getElementById('" + id + "').value");
}

TEST_F(GoLiveWindow, TheMaskedAddressFieldTakesEveryGestureAsAPlainTextField) {
  const std::string address = "rtmp://me:pw_7711w@127.0.0.1:1935/live?token=tok_8822w&region=eu";
  const std::string masked = "rtmp://***:***@127.0.0.1:1935/live?token=***&region=***";
  orvex::AppState stored = orvex::AppState::default_state();
  stored.settings.rtmp_targets = {{"Custom", address, "windowkey" + std::to_string(::getpid()), std::string("custom")}};
  ASSERT_TRUE(orvex::save_app_state(stored).ok());

  std::unique_ptr<Probe> opened;
  ASSERT_NO_FATAL_FAILURE(open_studio(opened, "address_probe.log"));
  Probe& probe = *opened;
  // The builder that a stage without content opens is put away; a plain text field holding the
  // clear address stands beside the address field, as wide and styled the same.
  probe.call("(await import('/modules/actions/show-builder.js')).toggleShowBuilder(false); "
             "const wrap = document.createElement('div'); wrap.className = 'address-wrap'; "
             "const plain = document.createElement('input'); plain.type = 'text'; plain.id = 'plainTwin'; "
             "wrap.append(plain); document.getElementById('streamUrlWrap').after(wrap); return true");
  const std::string shown = "(document.getElementById('streamUrlWrap').classList.contains('masked') ? "
                "document.getElementById('streamUrlMask').textContent : document.getElementById('streamUrlVisible').value)";
  ASSERT_EQ(probe.eventually(shown, ::testing::PrintToString(masked), 10s), ::testing::PrintToString(masked));

  // Before each gesture both fields hold the clear address and neither has focus.
  const auto reset = [&] {
    probe.call("for (const id of ['streamUrlVisible', 'plainTwin']) { const el = document.getElementById(id); "
               "el.focus(); el.value = " + ::testing::PrintToString(address) +
               "; el.dispatchEvent(new Event('input', {bubbles: true})); el.blur(); el.scrollLeft = 0; } return true");
  };
  // The clipboard holds "&paste=1": typed in the plain field, selected and copied there.
  reset();
  press_at(probe, "#plainTwin", 0.5, 1);
  keys({"ctrl+a"});
  type_text("&paste=1");
  keys({"ctrl+a", "ctrl+c"});

  const std::string typed = "XY";
  const auto landed = [&](const std::string& id) {
    EXPECT_EQ(probe.eventually("document.getElementById('" + id + "').value.includes('" + typed + "')", "true", 10s), "true")
        << id;
  };
  // [gesture, its presses on the field of a selector, whether it leaves exactly what is typed]
  const std::vector<std::tuple<std::string, std::function<void(const std::string&)>, bool>> gestures = {
      {"click", [&](const std::string& sel) { press_at(probe, sel, 0.4, 1); }, false},
      {"double-click", [&](const std::string& sel) { press_at(probe, sel, 0.4, 2); }, false},
      {"triple-click", [&](const std::string& sel) { press_at(probe, sel, 0.4, 3); }, true},
      {"Tab",
       [&](const std::string&) {
         probe.call("document.getElementById('btnToggleKeyVis').focus(); return true");
         keys({"Tab"});
       },
       true},
      {"Ctrl+A",
       [&](const std::string& sel) {
         press_at(probe, sel, 0.4, 1);
         keys({"ctrl+a"});
       },
       true},
      {"click, then paste",
       [&](const std::string& sel) {
         press_at(probe, sel, 0.4, 1);
         keys({"ctrl+v"});
       },
       false},
  };
  for (const auto& [gesture, press, exactly_typed] : gestures) {
    reset();
    EXPECT_EQ(probe.call("return " + shown), ::testing::PrintToString(masked)) << gesture;
    press("#streamUrlVisible");
    EXPECT_EQ(probe.call("return document.activeElement.id"), "\"streamUrlVisible\"") << gesture;
    EXPECT_EQ(probe.call("return " + shown), field_value(probe, "streamUrlVisible")) << gesture << ": its own text";
    type_text(typed);
    // The keys reach the page after xdotool has sent them: wait until they all have.
    landed("streamUrlVisible");
    std::string expected = ::testing::PrintToString(typed);
    if (!exactly_typed) {
      press("#plainTwin");
      type_text(typed);
      landed("plainTwin");
      expected = field_value(probe, "plainTwin");
      EXPECT_NE(expected, ::testing::PrintToString(address)) << gesture << ": the plain field took the keys";
    }
    EXPECT_EQ(field_value(probe, "streamUrlVisible"), expected) << gesture;
    EXPECT_EQ(probe.call("return (await import('/modules/store.js')).snapshot().destination.urlVisible"), expected)
        << gesture;
  }

  // The address edited at its end, left and saved: what the field holds, nothing of the mask.
  const std::string next = address + "&v=2";
  reset();
  press_at(probe, "#streamUrlVisible", 0.4, 1);
  keys({"End"});
  type_text("&v=2");
  EXPECT_EQ(probe.eventually("document.getElementById('streamUrlVisible').value", ::testing::PrintToString(next), 10s),
            ::testing::PrintToString(next));
  probe.call("document.getElementById('streamKeyVisible').focus(); return true");
  EXPECT_EQ(probe.call("return " + shown), ::testing::PrintToString(masked + "&v=***"));
  orvex::test::click_element(probe, "#btnSaveDest");
  EXPECT_EQ(probe.eventually("(await __ORVEX__.core.invoke('get_settings', {})).rtmp_targets[0].url",
                             ::testing::PrintToString(next), 15s),
            ::testing::PrintToString(next));
  probe.send("close");
  EXPECT_EQ(probe.wait_exit(), 0);
}

// Live, a new address and key typed and Go Live pressed without Save
// Destination, its answer coming after the page's first limit: the page waits
// on for it, the stream moves, and what went on air is the destination shown
// and saved, also once the studio has been closed and started again on the
// same state folder.
TEST_F(GoLiveWindow, ALateGoLiveToANewDestinationIsTheOneKeptAcrossARestart) {
  orvex::test::RtmpServer first;
  orvex::test::RtmpServer second;
  ASSERT_TRUE(first.running()) << first.error_log();
  ASSERT_TRUE(second.running()) << second.error_log();
  const std::string key = "windowkey" + std::to_string(::getpid());
  const std::string moved = "windowmoved" + std::to_string(::getpid());
  ASSERT_NO_FATAL_FAILURE(save_show(first.live_url(), key));
  const std::string confirmed = log_rows_with("Go Live confirmed: outbound frames detected.");

  std::unique_ptr<Probe> opened;
  ASSERT_NO_FATAL_FAILURE(open_studio(opened, "late_probe.log"));
  Probe* probe = opened.get();
  orvex::test::click_element(*probe, "#btnGoLive");
  orvex::test::accept_dialog_if_shown(5s);
  ASSERT_EQ(probe->eventually(confirmed, "1", 40s), "1");

  // The new destination typed with the real keyboard over the old, not saved.
  for (const auto& [id, text] : {std::pair{"streamUrlVisible", second.live_url()}, std::pair{"streamKeyVisible", moved}}) {
    press_at(*probe, std::string("#") + id, 0.5, 1);
    keys({"ctrl+a"});
    type_text(text);
    EXPECT_EQ(probe->eventually("document.getElementById('" + std::string(id) + "').value",
                                ::testing::PrintToString(text), 10s),
              ::testing::PrintToString(text));
  }
  // Its answer comes 44 s after the call, past the page's 40 s.
  probe->send("hold start_stream 44000");
  ASSERT_EQ(probe->wait_line("held "), "held start_stream");
  probe->call("const line = document.getElementById('statusText'); window.__statusSeen = [line.textContent]; "
              "new MutationObserver(() => window.__statusSeen.push(line.textContent))"
              ".observe(line, {childList: true, characterData: true, subtree: true}); return true");
  orvex::test::click_element(*probe, "#btnGoLive");
  orvex::test::accept_dialog_if_shown(5s);
  EXPECT_EQ(probe->eventually(log_rows_with("Go Live: no answer yet; still waiting for it"), "1", 60s), "1");
  EXPECT_EQ(probe->eventually(confirmed, "2", 40s), "2");
  EXPECT_EQ(probe->call("return " + log_rows_with("Destination on air saved")), "1");
  EXPECT_GE(second.publish_count(moved), 1u) << second.error_log();
  // The stream was shown live all along ("Live" alone at the start's event, then with its health);
  // nothing was told as failed.
  EXPECT_EQ(probe->call("return window.__statusSeen.filter((t) => t !== 'Live' && !t.startsWith('Live (')).length"), "0")
      << probe->call("return window.__statusSeen");
  EXPECT_EQ(probe->call("return " + log_rows_with("timed out")), "0");

  const std::string shown = "[document.getElementById('streamUrlVisible').value, "
                            "document.getElementById('streamKeyVisible').value]";
  const std::string saved = "(await __ORVEX__.core.invoke('get_settings', {})).rtmp_targets.map((t) => [t.url, t.stream_key])";
  const std::string on_air = "[\"" + second.live_url() + "\",\"" + moved + "\"]";
  EXPECT_EQ(probe->call("return " + shown), on_air);
  EXPECT_EQ(probe->call("return " + saved), "[" + on_air + "]");
  orvex::test::click_element(*probe, "#btnStopLive");
  EXPECT_EQ(probe->eventually("document.getElementById('statusText').textContent", "\"Ready\"", 20s), "\"Ready\"");
  probe->send("close");
  EXPECT_EQ(probe->wait_exit(), 0);

  // Started again on the same state folder: the destination last on air is back.
  ASSERT_NO_FATAL_FAILURE(open_studio(opened, "late_probe_again.log"));
  probe = opened.get();
  EXPECT_EQ(probe->eventually(shown, on_air, 15s), on_air);
  EXPECT_EQ(probe->call("return " + saved), "[" + on_air + "]");
  probe->send("close");
  EXPECT_EQ(probe->wait_exit(), 0);
}

}  // namespace
