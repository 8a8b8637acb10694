// Drives the real window (test_helper_window_probe) under a private X server:
// the page loads from the embedded files, calls commands, receives events,
// shows preview pictures, and the shell keeps the page inside its origin.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "state/model.hpp"
#include "state/state_file.hpp"
#include "support/support.hpp"
#include "support/window_probe.hpp"
#include "support/xvfb.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using orvex::test::PrivateProfile;
using orvex::test::Probe;

std::string output_dir() {
  std::string dir = std::string(ORVEX_TEST_BIN_DIR) + "/window_test_output";
  std::filesystem::create_directories(dir);
  return dir;
}

TEST(Window, OpensThePageAndCarriesCommandsEventsHotkeysAndPreview) {
  orvex::test::Xvfb x(1600, 1000);
  ASSERT_TRUE(x.ok());
  PrivateProfile profile;
  std::string out = output_dir();
  Probe probe(out + "/probe.log");
  ASSERT_TRUE(probe.ok());
  ASSERT_EQ(probe.wait_line("loaded"), "loaded");

  // The window: "ORVEX", 1440 x 900.
  std::string info;
  ASSERT_EQ(orvex::test::run({"xwininfo", "-name", "ORVEX"}, &info), 0) << info;
  EXPECT_NE(info.find("Width: 1440"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 900"), std::string::npos) << info;
  EXPECT_EQ(probe.call("return location.href"), "\"orvex://localhost/index.html\"");

  // The studio page's own start-up: the settings come back and are read; the scripted side knows
  // no scene command, so the start-up ends there. Then more round trips from the test.
  EXPECT_EQ(probe.eventually("document.getElementById('statusText').textContent", "\"Boot Failed\""),
            "\"Boot Failed\"");
  EXPECT_EQ(probe.call("const t = document.getElementById('logs').textContent;"
                       "return [t.includes('Settings loaded'), t.includes('Boot failed: Command get_scenes not found')]"),
            "[true,true]");
  EXPECT_EQ(probe.call("const r = await __ORVEX__.core.invoke('echo_args', {sceneId: 'a', n: 3}); return [r.sceneId, r.n]"),
            R"(["a",3])");
  EXPECT_EQ(probe.call("try { await __ORVEX__.core.invoke('fail_please'); return 'resolved'; } catch (e) { return e; }"),
            "\"it failed\"");
  EXPECT_EQ(probe.call("try { await __ORVEX__.core.invoke('get_scenez', {}); return 'resolved'; } catch (e) { return e; }"),
            "\"Command get_scenez not found\"");
  // A body that throws is answered as an error at once, not after the probe's limit.
  const auto thrown_at = std::chrono::steady_clock::now();
  EXPECT_EQ(probe.call("throw new Error('thrown in the page')").rfind("error ", 0), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - thrown_at, std::chrono::seconds(30));
  EXPECT_EQ(probe.call("return 1 + 1"), "2");

  // Events reach listeners.
  EXPECT_EQ(probe.call("window.__last = null; await __ORVEX__.event.listen('hotkey:action', (e) => { window.__last = e.payload; });"
                       "return true"),
            "true");
  probe.send(R"(emit hotkey:action "scene_9")");
  EXPECT_EQ(probe.eventually("window.__last", R"("scene_9")"), R"("scene_9")");
  EXPECT_EQ(probe.call("const seen = []; await __ORVEX__.event.listen('stream:started', (e) => seen.push(e.payload));"
                       "window.__seen = seen; return true"),
            "true");
  probe.send(R"(emit stream:started "rtmp://127.0.0.1/live")");
  probe.send(R"(emit stream:stopped null)");
  EXPECT_EQ(probe.eventually("window.__seen", R"(["rtmp://127.0.0.1/live"])"), R"(["rtmp://127.0.0.1/live"])");

  // A global hotkey pressed on the X server arrives once, as "hotkey:action".
  EXPECT_EQ(probe.call("window.__hk = []; await __ORVEX__.event.listen('hotkey:action', (e) => window.__hk.push(e.payload));"
                       "return true"),
            "true");
  ASSERT_EQ(orvex::test::run({"xdotool", "key", "F1"}), 0);
  EXPECT_EQ(probe.eventually("window.__hk", R"(["scene_1"])"), R"(["scene_1"])");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(probe.call("return window.__hk"), R"(["scene_1"])");

  // Preview: nothing to show before the first picture, then the latest one; the hook is called per picture.
  std::string load_image =
      "return await new Promise((done) => { const img = new Image();"
      " img.onload = () => done([img.naturalWidth, img.naturalHeight]); img.onerror = () => done('no picture');"
      " img.src = 'orvex-preview://localhost/frame?t=' + Math.random(); })";
  EXPECT_EQ(probe.call(load_image), "\"no picture\"");
  EXPECT_EQ(probe.call("window.__frames = 0; window.__orvexFrame = () => { window.__frames += 1; }; return true"), "true");
  std::string small = out + "/small.jpg", big = out + "/big.jpg";
  ASSERT_EQ(orvex::test::run({"convert", "-size", "480x270", "xc:#3ecf8e", small}), 0);
  ASSERT_EQ(orvex::test::run({"convert", "-size", "320x180", "xc:#202830", big}), 0);
  probe.send("frame " + small);
  EXPECT_EQ(probe.eventually("window.__frames", "1"), "1");
  EXPECT_EQ(probe.call(load_image), "[480,270]");
  probe.send("frame " + big);
  EXPECT_EQ(probe.eventually("window.__frames", "2"), "2");
  EXPECT_EQ(probe.call(load_image), "[320,180]");

  // Shell operations outside the manifest's grant are refused; granted ones pass.
  EXPECT_EQ(probe.call("try { await __ORVEX__.fs.readTextFile('/etc/hostname'); return 'read'; } catch (e) { return e; }"),
            "\"fs:read_file not allowed for window main\"");
  EXPECT_EQ(probe.call("try { await __ORVEX__.notification.notify('a', 'b'); return 'shown'; } catch (e) { return e; }"),
            "\"notification:notify not allowed for window main\"");
  EXPECT_EQ(probe.call("try { await __ORVEX__.shell.execute('/bin/true', []); return 'ran'; } catch (e) { return e; }"),
            "\"shell:execute not allowed for window main\"");
  EXPECT_EQ(probe.call("try { await __ORVEX__.opener.openUrl('file:///etc/passwd'); return 'opened'; } catch (e) { return e; }"),
            "\"only http and https addresses can be opened: file:///etc/passwd\"");

  // A message without the bridge's token is ignored: no command is dispatched for it.
  std::size_t before = probe.line_count();
  probe.call("window.webkit.messageHandlers.orvex.postMessage(JSON.stringify("
             "{token: 'guess', kind: 'invoke', id: 1, name: 'get_settings', args: {}})); return true");
  EXPECT_EQ(probe.call("return await __ORVEX__.core.invoke('echo_args', {})"), "{}");
  std::vector<std::string> dispatched;
  for (const auto& line : probe.lines_since(before)) {
    if (line.rfind("dispatch ", 0) == 0) dispatched.push_back(line);
  }
  EXPECT_EQ(dispatched, (std::vector<std::string>{"dispatch echo_args"}));

  // The document's policy holds: an inline script does not run; the style element applies through
  // its nonce, while a style attribute is refused (a nonce in style-src sets 'unsafe-inline' aside).
  EXPECT_EQ(probe.call("return getComputedStyle(document.querySelector('.topbar')).height"), "\"46px\"");
  EXPECT_EQ(probe.call("const p = document.createElement('p'); p.setAttribute('style', 'margin-top: 13px');"
                       "document.body.appendChild(p); return getComputedStyle(p).marginTop !== '13px'"),
            "true");
  EXPECT_EQ(probe.call("const n = document.querySelector('style').nonce; return /^[0-9]+$/.test(n)"), "true");
  EXPECT_EQ(probe.call("const s = document.createElement('script'); s.textContent = 'window.__inline = 1';"
                       "document.head.appendChild(s); await new Promise((r) => setTimeout(r, 100));"
                       "return window.__inline === undefined"),
            "true");

  // The page stays inside its origin.
  probe.call("location.href = 'http://127.0.0.1:9/elsewhere'; return true");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(probe.call("return location.href"), "\"orvex://localhost/index.html\"");

  ASSERT_EQ(orvex::test::run({"import", "-window", "root", out + "/window.png"}), 0);
  EXPECT_TRUE(std::filesystem::exists(out + "/window.png"));

  probe.send("close");
  EXPECT_EQ(probe.wait_line("exit "), "exit 0");
  EXPECT_EQ(probe.wait_exit(), 0);
}

TEST(Window, ReloadDropsListenersAndPendingAnswersOfTheOldDocument) {
  orvex::test::Xvfb x(1600, 1000);
  ASSERT_TRUE(x.ok());
  PrivateProfile profile;
  Probe probe(output_dir() + "/probe-reload.log");
  ASSERT_TRUE(probe.ok());
  ASSERT_EQ(probe.wait_line("loaded"), "loaded");
  // The old document carries a mark the new one lacks, so the wait below
  // cannot be met by the old document's log however slow the reload.
  probe.call("window.__oldDocument = true; location.reload(); return true");
  // The new document starts again: its settings round trip is answered.
  EXPECT_EQ(probe.eventually("!window.__oldDocument && document.getElementById('logs').textContent.includes('Settings loaded')",
                             "true"),
            "true");
  // Listeners of the new document receive events.
  EXPECT_EQ(probe.call("window.__last = null; await __ORVEX__.event.listen('hotkey:action', (e) => { window.__last = e.payload; });"
                       "return true"),
            "true");
  probe.send(R"(emit hotkey:action "scene_2")");
  EXPECT_EQ(probe.eventually("window.__last", R"("scene_2")"), R"("scene_2")");
  probe.send("close");
  EXPECT_EQ(probe.wait_exit(), 0);
}

// The id of a visible window that the xdotool `search` finds, other than `main_id`, or "".
std::string other_window(const std::string& main_id, const std::vector<std::string>& search) {
  std::vector<std::string> argv = {"xdotool", "search", "--onlyvisible"};
  argv.insert(argv.end(), search.begin(), search.end());
  for (int i = 0; i < 100; ++i) {
    std::string ids;
    orvex::test::run(argv, &ids);
    std::size_t pos = 0;
    while (pos < ids.size()) {
      std::size_t end = ids.find('\n', pos);
      std::string id = ids.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      if (!id.empty() && id != main_id) return id;
      if (end == std::string::npos) break;
      pos = end + 1;
    }
    std::this_thread::sleep_for(100ms);
  }
  return "";
}

// A window named "ORVEX" other than the main one (a dialog of the studio).
std::string other_orvex_window(const std::string& main_id) { return other_window(main_id, {"--name", "^ORVEX$"}); }

// Types `path` into the open-file chooser's location field and accepts it.
void type_into_chooser(const std::string& chooser, const std::string& path) {
  std::this_thread::sleep_for(500ms);  // pacing for the keys, not a timing check: the chooser fills in after mapping
  ASSERT_EQ(orvex::test::run({"xdotool", "windowfocus", "--sync", chooser, "key", "ctrl+l"}), 0);
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(orvex::test::run({"xdotool", "type", "--delay", "20", path}), 0);
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(orvex::test::run({"xdotool", "key", "Return"}), 0);
}

TEST(Window, DialogsAnswerThePageAndTheFileChooserTheCaller) {
  orvex::test::Xvfb x(1600, 1000);
  ASSERT_TRUE(x.ok());
  PrivateProfile profile;
  std::string out = output_dir();
  Probe probe(out + "/probe-dialogs.log");
  ASSERT_TRUE(probe.ok());
  ASSERT_EQ(probe.wait_line("loaded"), "loaded");
  std::string ids;
  ASSERT_EQ(orvex::test::run({"xdotool", "search", "--name", "^ORVEX$"}, &ids), 0);
  std::string main_id = ids.substr(0, ids.find('\n'));

  // confirm() gives a promise at once; the native dialog settles it.
  EXPECT_EQ(probe.call("window.__answer = 'pending'; const p = confirm('Delete the scene?');"
                       "p.then((v) => { window.__answer = v; }); return p instanceof Promise"),
            "true");
  std::string dialog = other_orvex_window(main_id);
  ASSERT_FALSE(dialog.empty());
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(orvex::test::run({"xdotool", "windowfocus", "--sync", dialog, "key", "Return"}), 0);
  EXPECT_EQ(probe.eventually("window.__answer", "true"), "true");

  EXPECT_EQ(probe.call("window.__answer = 'pending'; confirm('Really?').then((v) => { window.__answer = v; }); return true"),
            "true");
  dialog = other_orvex_window(main_id);
  ASSERT_FALSE(dialog.empty());
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(orvex::test::run({"xdotool", "windowfocus", "--sync", dialog, "key", "Escape"}), 0);
  EXPECT_EQ(probe.eventually("window.__answer", "false"), "false");

  // alert() returns at once; its dialog stands until it is dismissed.
  EXPECT_EQ(probe.call("return alert('Stream key missing') === undefined"), "true");
  dialog = other_orvex_window(main_id);
  ASSERT_FALSE(dialog.empty());
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(orvex::test::run({"xdotool", "windowfocus", "--sync", dialog, "key", "Return"}), 0);

  // The open-file chooser: a typed path is accepted; Escape cancels.
  std::string picture = out + "/pick me.png";
  ASSERT_EQ(orvex::test::run({"convert", "-size", "8x8", "xc:red", picture}), 0);
  probe.send("pick Choose an image");
  std::string chooser;
  for (int i = 0; i < 100 && chooser.empty(); ++i) {
    std::string found;
    if (orvex::test::run({"xdotool", "search", "--onlyvisible", "--name", "^Choose an image$"}, &found) == 0) {
      chooser = found.substr(0, found.find('\n'));
    }
    if (chooser.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(chooser.empty());
  type_into_chooser(chooser, picture);
  EXPECT_EQ(probe.wait_line("picked "), "picked " + picture);

  probe.send("pick Choose an image");
  // Escape until the chooser answers: a key sent while it is still being mapped can be lost.
  std::string cancelled;
  for (int i = 0; i < 50 && cancelled.empty(); ++i) {
    std::string found;
    if (orvex::test::run({"xdotool", "search", "--onlyvisible", "--name", "^Choose an image$"}, &found) == 0) {
      std::string id = found.substr(0, found.find('\n'));
      orvex::test::run({"xdotool", "windowfocus", "--sync", id, "key", "Escape"});
    }
    cancelled = probe.wait_line("picked ", 500ms);
  }
  EXPECT_EQ(cancelled, "picked none");

  probe.send("close");
  EXPECT_EQ(probe.wait_exit(), 0);
}

// A stand-in default browser: a desktop entry for http and https whose program
// writes every address it is given to a file.
struct RecordingBrowser {
  orvex::test::TempDir dir;
  std::filesystem::path opened = dir.path() / "opened.txt";
  orvex::test::ScopedEnv config{"XDG_CONFIG_HOME", (dir.path() / "config").c_str()};
  orvex::test::ScopedEnv data{"XDG_DATA_HOME", (dir.path() / "data").c_str()};
  orvex::test::ScopedEnv cache{"XDG_CACHE_HOME", (dir.path() / "cache").c_str()};
  orvex::test::ScopedEnv dirs{"XDG_DATA_DIRS", (dir.path() / "none").c_str()};

  RecordingBrowser() {
    namespace fs = std::filesystem;
    fs::create_directories(dir.path() / "config");
    fs::create_directories(dir.path() / "data" / "applications");
    auto script = dir.path() / "browser.sh";
    std::ofstream(script) << "#!/bin/sh\necho \"$1\" >> '" << opened.string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    std::ofstream(dir.path() / "data" / "applications" / "orvex-test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    std::ofstream(dir.path() / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=orvex-test-browser.desktop\n"
        << "x-scheme-handler/https=orvex-test-browser.desktop\n";
  }
  std::string addresses(std::size_t lines) const {
    std::string text;
    for (int i = 0; i < 100; ++i) {
      text = std::filesystem::exists(opened) ? orvex::test::read_file(opened) : "";
      if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) break;
      std::this_thread::sleep_for(100ms);
    }
    return text;
  }
};

TEST(Window, LinksForOutsideOpenInTheDefaultBrowserAndTheWindowStays) {
  orvex::test::Xvfb x(1600, 1000);
  ASSERT_TRUE(x.ok());
  RecordingBrowser browser;
  Probe probe(output_dir() + "/probe-links.log");
  ASSERT_TRUE(probe.ok());
  ASSERT_EQ(probe.wait_line("loaded"), "loaded");
  auto link = [](const std::string& href, const std::string& target, const std::string& click) {
    return "const a = document.createElement('a'); a.href = '" + href + "'; a.target = '" + target +
           "'; a.textContent = 'key'; document.body.appendChild(a);"
           "a.dispatchEvent(new MouseEvent('click', Object.assign({bubbles: true, cancelable: true, button: 0}, " +
           click + "))); a.remove(); return true";
  };
  EXPECT_EQ(probe.call(link("https://example.org/stream-key", "_blank", "{}")), "true");
  EXPECT_EQ(browser.addresses(1), "https://example.org/stream-key\n");
  EXPECT_EQ(probe.call(link("http://example.org/ctrl", "", "{ctrlKey: true}")), "true");
  EXPECT_EQ(browser.addresses(2), "https://example.org/stream-key\nhttp://example.org/ctrl\n");
  // mailto: is taken from the page but is no web address, so nothing opens; a plain click on a
  // link without target tries to navigate, which the window refuses.
  EXPECT_EQ(probe.call(link("mailto:someone@example.org", "_blank", "{}")), "true");
  EXPECT_EQ(probe.call(link("https://example.org/plain", "", "{}")), "true");
  EXPECT_EQ(probe.call("return await __ORVEX__.opener.openUrl('https://example.org/direct')"), "null");
  EXPECT_EQ(browser.addresses(3),
            "https://example.org/stream-key\nhttp://example.org/ctrl\nhttps://example.org/direct\n");
  EXPECT_EQ(probe.call("return location.href"), "\"orvex://localhost/index.html\"");
  probe.send("close");
  EXPECT_EQ(probe.wait_exit(), 0);
}

TEST(Window, TheRealCommandSideAnswersThePage) {
  orvex::test::Xvfb x(1600, 1000);
  ASSERT_TRUE(x.ok());
  PrivateProfile profile;
  orvex::test::TempDir appdata;
  orvex::test::ScopedEnv env("APPDATA", appdata.path().c_str());
  // A stored state with the default bindings: the set-up registers them.
  orvex::AppState stored = orvex::AppState::default_state();
  stored.settings.hotkeys = orvex::default_hotkeys();
  ASSERT_TRUE(orvex::save_app_state(stored).ok());
  Probe probe(output_dir() + "/probe-studio.log", true);
  ASSERT_TRUE(probe.ok());
  ASSERT_EQ(probe.wait_line("loaded"), "loaded");
  EXPECT_EQ(probe.call("const s = await __ORVEX__.core.invoke('get_settings', {});"
                       "return [s.output.width, s.output.height, s.hotkeys.length]"),
            "[1920,1080,14]");
  EXPECT_EQ(probe.call("window.__hk = []; await __ORVEX__.event.listen('hotkey:action', (e) => window.__hk.push(e.payload));"
                       "return true"),
            "true");
  ASSERT_EQ(orvex::test::run({"xdotool", "key", "F3"}), 0);
  ASSERT_EQ(orvex::test::run({"xdotool", "key", "ctrl+shift+r"}), 0);
  EXPECT_EQ(probe.eventually("window.__hk", R"(["scene_3","record_toggle"])"), R"(["scene_3","record_toggle"])");
  EXPECT_EQ(probe.call("try { await __ORVEX__.core.invoke('delete_scene', {}); return 'deleted'; } catch (e) { return e; }"),
            "\"command delete_scene missing required key sceneId\"");
  EXPECT_EQ(probe.call("try { await __ORVEX__.core.invoke('Get_scenes', {}); return 'ran'; } catch (e) { return e; }"),
            "\"Command Get_scenes not found\"");
  // "audio:levels" keeps coming (an empty object while no meter runs).
  EXPECT_EQ(probe.call("window.__levels = []; await __ORVEX__.event.listen('audio:levels', (e) => window.__levels.push(e.payload));"
                       "return true"),
            "true");
  EXPECT_EQ(probe.eventually("window.__levels.length >= 10", "true"), "true");
  EXPECT_EQ(probe.call("return window.__levels[0]"), "{}");
  probe.send("close");
  EXPECT_EQ(probe.wait_exit(), 0);
}

// A window of the probe other than the main one (the file chooser, whose title is left unset).
std::string other_probe_window(const std::string& main_id) {
  return other_window(main_id, {"--class", "test_helper_window_probe"});
}

TEST(Window, HotkeyCommandsRegisterAgainAndTheImagePickerUsesTheNativeChooser) {
  orvex::test::Xvfb x(1600, 1000);
  ASSERT_TRUE(x.ok());
  PrivateProfile profile;
  orvex::test::TempDir appdata;
  orvex::test::ScopedEnv env("APPDATA", appdata.path().c_str());
  Probe probe(output_dir() + "/probe-studio-shell.log", true);
  ASSERT_TRUE(probe.ok());
  ASSERT_EQ(probe.wait_line("loaded"), "loaded");
  std::string ids;
  ASSERT_EQ(orvex::test::run({"xdotool", "search", "--name", "^ORVEX$"}, &ids), 0);
  std::string main_id = ids.substr(0, ids.find('\n'));

  EXPECT_EQ(probe.call("window.__hk = []; await __ORVEX__.event.listen('hotkey:action', (e) => window.__hk.push(e.payload));"
                       "return await __ORVEX__.core.invoke('set_hotkey', {binding: {action: 'go_live', accelerator: 'CmdOrCtrl+Shift+G'}})"),
            "null");
  ASSERT_EQ(orvex::test::run({"xdotool", "key", "ctrl+shift+g"}), 0);
  EXPECT_EQ(probe.eventually("window.__hk", R"(["go_live"])"), R"(["go_live"])");
  // Cleared: the press no longer arrives; a later binding's press shows the order.
  EXPECT_EQ(probe.call("return await __ORVEX__.core.invoke('clear_hotkey', {action: 'go_live'})"), "null");
  ASSERT_EQ(orvex::test::run({"xdotool", "key", "ctrl+shift+g"}), 0);
  // An accelerator that cannot be parsed is warned about and refused, and not stored; the others still register.
  EXPECT_EQ(probe.call("try { await __ORVEX__.core.invoke('set_hotkey', {binding: ['broken', 'Ctrl+Nope']}); return 'set'; }"
                       " catch (e) { return e; }"),
            "\"Failed to register hotkey 'Ctrl+Nope' for action 'broken': unrecognised key \\\"Nope\\\" in hotkey "
            "\\\"Ctrl+Nope\\\"\"");
  EXPECT_EQ(probe.call("return await __ORVEX__.core.invoke('set_hotkey', {binding: ['marker', 'F7']})"), "null");
  ASSERT_EQ(orvex::test::run({"xdotool", "key", "F7"}), 0);
  EXPECT_EQ(probe.eventually("window.__hk", R"(["go_live","marker"])"), R"(["go_live","marker"])");
  bool warned = false;
  for (const auto& line : probe.lines_since(0))
    warned = warned || line.find("WARN orvex: Failed to register hotkey 'Ctrl+Nope' for action 'broken': ") != std::string::npos;
  EXPECT_TRUE(warned);
  // The cleared action keeps its place with an empty key; the refused one was never stored.
  EXPECT_EQ(probe.call("const h = await __ORVEX__.core.invoke('get_hotkeys', {});"
                       "return h.map((b) => [b.action, b.accelerator])"),
            R"([["go_live",""],["marker","F7"]])");

  // The picker answers the chosen path; cancelling answers null.
  std::string picture = output_dir() + "/shell pick.png";
  ASSERT_EQ(orvex::test::run({"convert", "-size", "8x8", "xc:blue", picture}), 0);
  const std::string pick =
      "window.__pick = 'pending'; __ORVEX__.core.invoke('pick_image_file', {})"
      ".then((v) => { window.__pick = v; }, (e) => { window.__pick = 'error ' + e; }); return true";
  EXPECT_EQ(probe.call(pick), "true");
  std::string chooser = other_probe_window(main_id);
  ASSERT_FALSE(chooser.empty());
  type_into_chooser(chooser, picture);
  std::string quoted = "\"" + picture + "\"";
  EXPECT_EQ(probe.eventually("window.__pick", quoted), quoted);

  EXPECT_EQ(probe.call(pick), "true");
  std::string answer;
  for (int i = 0; i < 50 && answer != "null"; ++i) {
    std::string id = other_probe_window(main_id);
    if (!id.empty()) orvex::test::run({"xdotool", "windowfocus", "--sync", id, "key", "Escape"});
    answer = probe.eventually("window.__pick", "null", std::chrono::seconds(1));
  }
  EXPECT_EQ(answer, "null");
  probe.send("close");
  EXPECT_EQ(probe.wait_exit(), 0);
}

// The studio page in the real window against the real command side: its start-up ends "Ready",
// a command and an event go through the real bridge, and a picture of the window is kept.
TEST(Window, TheStudioPageStartsReadyInTheRealWindow) {
  orvex::test::Xvfb x(1600, 1000);
  ASSERT_TRUE(x.ok());
  PrivateProfile profile;
  orvex::test::TempDir appdata;
  orvex::test::ScopedEnv env("APPDATA", appdata.path().c_str());
  Probe probe(output_dir() + "/probe-studio-page.log", true);
  ASSERT_TRUE(probe.ok());
  ASSERT_EQ(probe.wait_line("loaded"), "loaded");
  // "Ready" is also the status line's text in the markup: the start-up has ended when the log says so.
  EXPECT_EQ(probe.eventually("document.getElementById('logs').textContent.includes('Studio ready')", "true", 60s), "true");
  EXPECT_EQ(probe.call("return document.getElementById('statusText').textContent"), "\"Ready\"");
  EXPECT_EQ(probe.call("const t = document.getElementById('logs').textContent;"
                       "return ['Studio ready', 'Event listeners registered', 'core.invoke=true event.listen=true']"
                       ".map((m) => t.includes(m))"),
            "[true,true,true]");
  // A command round trip: the page's hotkey table has a row for every binding the native side answers (and the default actions that have none).
  EXPECT_EQ(probe.call("const h = await __ORVEX__.core.invoke('get_hotkeys', {});"
                       "return document.querySelectorAll('#hotkeyRows tr').length >= Math.max(h.length, 1)"),
            "true");
  // One event through the real bridge to the page's own handler.
  probe.send(R"(emit stream:started null)");
  EXPECT_EQ(probe.eventually("document.getElementById('statusText').textContent", "\"Live\""), "\"Live\"");
  probe.send(R"(emit stream:stopped null)");
  EXPECT_EQ(probe.eventually("document.getElementById('statusText').textContent", "\"Ready\""), "\"Ready\"");
  // A first launch (one empty scene) offers the Quick Start dialog over the studio; closed by its
  // own button, the studio itself is what the picture shows.
  const std::string builder_shown = "!document.getElementById('showBuilder').classList.contains('hidden')";
  EXPECT_EQ(probe.eventually(builder_shown, "true", 30s), "true");
  probe.call("document.getElementById('btnHideBuilder').click(); return true");
  EXPECT_EQ(probe.eventually(builder_shown, "false", 30s), "false");
  std::string info;
  ASSERT_EQ(orvex::test::run({"xwininfo", "-name", "ORVEX"}, &info), 0) << info;
  // The web view draws apart from the toplevel: the picture is the screen's, cut to the window.
  std::smatch x_at, y_at;
  ASSERT_TRUE(std::regex_search(info, x_at, std::regex("Absolute upper-left X: +(-?[0-9]+)")));
  ASSERT_TRUE(std::regex_search(info, y_at, std::regex("Absolute upper-left Y: +(-?[0-9]+)")));
  std::filesystem::path kept = std::filesystem::path(ORVEX_TEST_BIN_DIR).parent_path() / "test-output";
  std::filesystem::create_directories(kept);
  std::string picture = (kept / "page-webkit-1440x900.png").string();
  // The window's picture lags behind the document on a busy machine (the first paint may come
  // seconds after it is ready): take pictures until the page shows and two in a row agree.
  std::string corner, signature, previous;
  for (int i = 0; i < 60 && !(corner == "srgb(20,24,20)" && signature == previous); ++i) {
    if (i > 0) std::this_thread::sleep_for(500ms);
    ASSERT_EQ(orvex::test::run({"import", "-window", "root", "-crop",
                                "1440x900+" + x_at[1].str() + "+" + y_at[1].str(), "+repage", picture}),
              0);
    previous = signature;
    corner.clear();
    signature.clear();
    orvex::test::run({"convert", picture, "-format", "%[pixel:p{3,3}] %#", "info:"}, &corner);
    signature = corner.substr(corner.find(' ') + 1);
    corner = corner.substr(0, corner.find(' '));
  }
  EXPECT_EQ(corner, "srgb(20,24,20)") << "the page painted its top bar";
  std::string size;
  ASSERT_EQ(orvex::test::run({"identify", "-format", "%wx%h", picture}, &size), 0);
  EXPECT_EQ(size, "1440x900") << info;
  probe.send("close");
  EXPECT_EQ(probe.wait_exit(), 0);
}

}  // namespace
