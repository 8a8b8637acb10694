// Web-page sources: the checks on what reaches the browser, the placeholder
// without a browser, and Debian's chromium rendering local pages.
#include "media/capture/browser_capture.hpp"
#include "media/capture/devtools_pipe.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <turbojpeg.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "base/named_thread.hpp"
#include "media/engine/media_engine.hpp"
#include "media/engine/source_captures.hpp"
#include "platform/sys/child_process.hpp"
#include "support/loopback_tcp.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"
#include "support/live_ffmpeg.hpp"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(BrowserCaptureRules, TickIntervalAndThreadName) {
  const std::pair<std::uint32_t, int> intervals[] = {{0, 1000}, {1, 1000}, {5, 200}, {7, 142}, {30, 33}, {100, 33}};
  for (auto [fps, ms] : intervals) EXPECT_EQ(browser_tick_interval(fps), std::chrono::milliseconds(ms)) << fps;

  const std::string sixty = "https://example.com/" + std::string(40, 'a');
  EXPECT_EQ(browser_thread_name(sixty), "orvex-browser-" + sixty.substr(0, 40));
  EXPECT_EQ(browser_thread_name("http://a/"), "orvex-browser-http://a/");
  // Bytes 40 and 41 are one two-byte character: the name stops before it.
  const std::string split = "https://example.com/" + std::string(19, 'b') + "\xc3\xa9" + "tail";
  EXPECT_EQ(browser_thread_name(split), "orvex-browser-" + split.substr(0, 39));
}

TEST(BrowserCaptureRules, OnlyWebAndFileAddressesOfASaneSizeStart) {
  for (const char* url : {"http://127.0.0.1/", "https://example.com/x?y=1", "file:///tmp/page.html", "HTTPS://A/"})
    EXPECT_TRUE(check_browser_url(url)) << url;
  for (const char* url : {"--user-data-dir=/tmp/x", "--remote-debugging-port=9222", "javascript:alert(1)",
                          "data:text/html,hi", "chrome://settings", "example.com", "ftp://host/"}) {
    auto checked = check_browser_url(url);
    ASSERT_FALSE(checked) << url;
    EXPECT_EQ(checked.message(),
              std::string("BrowserCapture: only http, https and file addresses can be shown, not '") + url + "'");
  }
  EXPECT_EQ(check_browser_url("").message(), "BrowserCapture: URL is empty");
  EXPECT_TRUE(check_browser_size(7680, 4320));
  EXPECT_EQ(check_browser_size(7681, 720).message(),
            "BrowserCapture: a page of 7681x720 is larger than the largest size, 7680x4320");
  EXPECT_FALSE(check_browser_size(1280, 100000));

  // Refused at the start, before any thread or folder exists.
  EXPECT_EQ(BrowserCapture::start("--headless", 1280, 720, 5).message(),
            "BrowserCapture: only http, https and file addresses can be shown, not '--headless'");
  EXPECT_FALSE(BrowserCapture::start("javascript:alert(1)", 1280, 720, 5));
  EXPECT_FALSE(BrowserCapture::start("http://a/", 100000, 100000, 5));
  EXPECT_EQ(BrowserCapture::start("", 1280, 720, 5).message(), "BrowserCapture: URL is empty");
}

TEST(BrowserCaptureRules, TheSandboxIsDroppedOnlyForRootAndNoAddressIsAnArgument) {
  EXPECT_TRUE(browser_needs_no_sandbox(0));
  EXPECT_FALSE(browser_needs_no_sandbox(1000));
  const auto as_user = browser_arguments(640, 360, "/p/profile", false);
  const auto as_root = browser_arguments(640, 360, "/p/profile", true);
  EXPECT_EQ(std::count(as_user.begin(), as_user.end(), "--no-sandbox"), 0);
  EXPECT_EQ(std::count(as_root.begin(), as_root.end(), "--no-sandbox"), 1);
  EXPECT_EQ(as_user, (std::vector<std::string>{"--headless=new", "--disable-gpu", "--disable-dev-shm-usage",
                                               "--hide-scrollbars", "--mute-audio", "--no-first-run",
                                               "--no-default-browser-check", "--disable-background-networking",
                                               "--disable-component-update", "--disable-extensions", "--disable-sync",
                                               "--disable-default-apps", "--remote-debugging-pipe",
                                               "--window-size=640,360", "--user-data-dir=/p/profile",
                                               "about:blank"}));
}

TEST(DevToolsPipeText, Base64) {
  EXPECT_EQ(decode_base64(""), std::string());
  EXPECT_EQ(decode_base64("TWFu"), std::string("Man"));
  EXPECT_EQ(decode_base64("TWE="), std::string("Ma"));
  EXPECT_EQ(decode_base64("TQ=="), std::string("M"));
  EXPECT_EQ(decode_base64("/+8A"), std::string("\xff\xef\x00", 3));
  for (const char* bad : {"TWF", "TW=u", "T===", "TQ==TWFu", "TW!u"}) EXPECT_FALSE(decode_base64(bad)) << bad;
}

// Captures in a runtime folder of the test's own, so that their private
// folders can be looked at.
class BrowserCaptureTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  std::string tmp_text = tmp.path().string();
  test::ScopedEnv runtime{"XDG_RUNTIME_DIR", tmp_text.c_str()};
  fs::path folders = tmp.path() / "orvex";

  std::vector<fs::path> capture_folders() const {
    std::vector<fs::path> out;
    if (!fs::exists(folders)) return out;
    for (auto& entry : fs::directory_iterator(folders))
      if (entry.path().filename().string().starts_with("orvex-browser-")) out.push_back(entry.path());
    return out;
  }

  // The OS names of this process's threads that belong to page captures.
  static std::vector<std::string> browser_threads() {
    std::vector<std::string> out;
    for (auto& task : fs::directory_iterator("/proc/self/task")) {
      std::string name;
      std::getline(std::ifstream(task.path() / "comm"), name);
      if (name.starts_with("orvex-browser")) out.push_back(name);
    }
    return out;
  }

  // The processes whose command line names a capture folder of this test
  // (every browser process of a capture: its profile lives there).
  std::vector<int> browser_processes() const { return test::processes_naming((folders / "orvex-browser-").string()); }

  // Nothing of any capture is left: no thread, no browser, no folder.
  void expect_nothing_left(const std::string& where) const {
    EXPECT_TRUE(browser_threads().empty()) << where;
    EXPECT_TRUE(browser_processes().empty()) << where;
    EXPECT_TRUE(capture_folders().empty()) << where;
  }

  static bool all_pixels(const CaptureFrame& frame, std::uint8_t r, std::uint8_t g, std::uint8_t b, int slack = 0) {
    const auto& d = *frame.data;
    if (d.size() != std::size_t{frame.width} * frame.height * 4 || d.empty()) return false;
    for (std::size_t i = 0; i < d.size(); i += 4)
      if (std::abs(d[i] - r) > slack || std::abs(d[i + 1] - g) > slack || std::abs(d[i + 2] - b) > slack ||
          d[i + 3] != 255)
        return false;
    return true;
  }
};

TEST_F(BrowserCaptureTest, WithoutABrowserItWarnsOnceAndSendsPlaceholders) {
  test::LogCapture logs;
  BrowserRunSettings none;
  none.search = false;
  auto started = BrowserCapture::start("https://vdo.ninja/?view=x", 1280, 720, 5, none);
  ASSERT_TRUE(started) << started.message();
  for (int i = 0; i < 3; ++i) {
    auto got = started->frames.recv_timeout(5s);
    ASSERT_EQ(got.status, RecvStatus::value);
    EXPECT_EQ(got.value->width, 1280u);
    EXPECT_EQ(got.value->height, 720u);
    EXPECT_TRUE(all_pixels(*got.value, 20, 30, 60));
  }
  started->capture.stop();
  EXPECT_TRUE(browser_threads().empty());
  EXPECT_EQ(logs.matching("BrowserCapture: no Chromium-family browser found (tried Edge/Chrome/Brave). Serving dark "
                          "blue placeholder frames. Install Edge or Chrome to enable real browser source capture.")
                .size(),
            1u);
  EXPECT_EQ(logs.matching("BrowserCapture: vdo.ninja uses WebRTC real-time video. Screenshot-based capture will give "
                          "~1-5 fps still frames only. For smooth video, enable vdo.ninja's 'Virtual Camera' output "
                          "and add it as a Camera source in ORVEX instead.")
                .size(),
            1u);
  EXPECT_TRUE(capture_folders().empty());
}

// A browser that exits at once (with 0 or not) sends nothing, so the feeder
// keeps the last good picture; the failure is logged at warn once per streak
// and the browser is started again after its pause.
TEST_F(BrowserCaptureTest, AFailingBrowserSendsNothingAndWarnsOncePerStreak) {
  for (int code : {0, 1}) {
    // A stand-in browser that counts its starts and exits at once.
    const fs::path starts = tmp.path() / ("starts-" + std::to_string(code));
    const fs::path program = tmp.path() / ("browser-" + std::to_string(code));
    test::write_file(program, "#!/bin/sh\necho x >> '" + starts.string() + "'\nexit " + std::to_string(code) + "\n");
    fs::permissions(program, fs::perms::owner_all);
    test::LogCapture logs;
    BrowserRunSettings fake;
    fake.browser = program;
    fake.retry_pause = 100ms;
    auto started = BrowserCapture::start("http://127.0.0.1:9/", 64, 32, 30, fake);
    ASSERT_TRUE(started) << started.message();
    const auto folders = capture_folders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(test::file_mode(folders[0]) & 0777, 0700u);
    EXPECT_EQ(started->frames.recv_timeout(1500ms).status, RecvStatus::timeout) << code;
    auto start_count = [&] {
      std::ifstream in(starts);
      return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
    };
    ASSERT_TRUE(test::eventually([&] { return start_count() >= 3; }, 20s)) << code;
    started->capture.stop();
    EXPECT_EQ(logs.matching("BrowserCapture: the page http://127.0.0.1:9/ failed (").size(), 1u) << code;
    EXPECT_TRUE(capture_folders().empty()) << code;
  }
}

// Replacing or removing a page capture, and dropping the set, join its thread.
TEST_F(BrowserCaptureTest, TheSetOfCapturesJoinsEveryCaptureThatLeavesIt) {
  BrowserRunSettings none;
  none.search = false;
  auto first = BrowserCapture::start("http://first/", 16, 16, 30, none);
  auto second = BrowserCapture::start("http://second/", 16, 16, 30, none);
  ASSERT_TRUE(first && second);
  std::chrono::steady_clock::time_point dropped;
  {
    SourceCaptures captures;
    captures.keep_browser_capture("page", std::move(first->capture));
    EXPECT_EQ(browser_threads().size(), 2u);
    captures.keep_browser_capture("page", std::move(second->capture));
    // The first capture's thread has ended: its channel is closed once the
    // frames it sent are taken.
    EXPECT_EQ(browser_threads(), std::vector<std::string>{os_thread_name(browser_thread_name("http://second/"))});
    RecvStatus status = RecvStatus::value;
    while (status == RecvStatus::value) status = first->frames.recv_timeout(1s).status;
    EXPECT_EQ(status, RecvStatus::closed);
    EXPECT_EQ(capture_folders().size(), 1u);
    EXPECT_EQ(captures.browser_capture_ids(), std::vector<std::string>{"page"});

    captures.end_source("page");
    EXPECT_TRUE(captures.browser_capture_ids().empty());
    expect_nothing_left("after end_source");

    for (const char* id : {"a", "b"}) {
      auto started = BrowserCapture::start(std::string("http://") + id + "/", 16, 16, 30, none);
      ASSERT_TRUE(started);
      captures.keep_browser_capture(id, std::move(started->capture));
    }
    EXPECT_EQ(browser_threads().size(), 2u);
    captures.end_browser_captures();
    EXPECT_TRUE(captures.browser_capture_ids().empty());
    expect_nothing_left("after end_browser_captures");

    auto third = BrowserCapture::start("http://third/", 16, 16, 1, none);
    ASSERT_TRUE(third);
    captures.keep_browser_capture("other", std::move(third->capture));
    ASSERT_EQ(third->frames.recv_timeout(5s).status, RecvStatus::value);  // now in its 1 s sleep
    dropped = std::chrono::steady_clock::now();
  }
  // The sleep between ticks looks at the flag too: the drop waits not for the tick.
  EXPECT_LT(std::chrono::steady_clock::now() - dropped, 700ms);
  expect_nothing_left("after the set was dropped");
}

class ChromiumTest : public BrowserCaptureTest {
 protected:
  void SetUp() override {
    if (!find_browser()) GTEST_SKIP() << "no chromium installed";
  }
  fs::path red_page() {
    fs::path page = tmp.path() / "red.html";
    test::write_file(page, "<html><body style=\"margin:0;background:#ff0000\"></body></html>");
    return page;
  }
};

TEST_F(ChromiumTest, RendersALocalPageAtTheConfiguredSize) {
  auto started = BrowserCapture::start("file://" + red_page().string(), 320, 180, 5);
  ASSERT_TRUE(started) << started.message();
  // A page still loading after a few seconds (a busy machine) is shown as it
  // is, so the red may come a picture or two later; every picture has the size.
  bool red = false;
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!red && std::chrono::steady_clock::now() < end) {
    auto got = started->frames.recv_timeout(30s);
    ASSERT_EQ(got.status, RecvStatus::value);
    EXPECT_EQ(got.value->width, 320u);
    EXPECT_EQ(got.value->height, 180u);
    EXPECT_FALSE(got.value->is_yuv);
    red = all_pixels(*got.value, 255, 0, 0, 2);
  }
  EXPECT_TRUE(red) << "the page's red never came";
  started->capture.stop();
  EXPECT_TRUE(capture_folders().empty());
}

// A page whose server never answers does not load within the start limit:
// nothing is sent, the browser is ended and another is started.
TEST_F(ChromiumTest, APageThatNeverLoadsSendsNothingAndIsTriedAgain) {
  auto silent = test::LoopbackListener::open();  // never accepts, never answers
  ASSERT_TRUE(silent);
  test::LogCapture logs;
  BrowserRunSettings limited;
  limited.start_limit = 3000ms;
  limited.retry_pause = 100ms;
  const std::string url = "http://127.0.0.1:" + std::to_string(silent->port()) + "/";
  auto started = BrowserCapture::start(url, 160, 90, 5, limited);
  ASSERT_TRUE(started) << started.message();
  ASSERT_TRUE(test::eventually([&] { return !logs.matching("BrowserCapture: the page " + url + " failed (").empty(); },
                               60s));
  EXPECT_EQ(started->frames.recv_timeout(0ms).status, RecvStatus::timeout);
  started->capture.stop();
  expect_nothing_left("after stop");
}

// A page with a CSS animation and a counter: the browser stays open, its
// scripts and animations run, and pictures 1 s apart differ; they come at
// about the source's rate. Stopping ends every browser process and removes
// the profile.
TEST_F(ChromiumTest, ALivePageAnimatesAtTheSourcesRate) {
  const fs::path page = tmp.path() / "live.html";
  test::write_file(page,
                   "<html><head><style>@keyframes slide{from{left:0}to{left:200px}}"
                   "#box{position:absolute;top:0;width:40px;height:40px;background:#f00;"
                   "animation:slide 1.3s linear infinite}</style></head>"
                   "<body style=\"margin:0;background:#000\"><div id=\"box\"></div>"
                   "<div id=\"n\" style=\"position:absolute;top:50px;color:#fff;font:30px sans-serif\">0</div>"
                   "<script>let n=0;setInterval(()=>{document.getElementById('n').textContent=++n},100)</script>"
                   "</body></html>");
  constexpr std::uint32_t kFps = 10;
  auto started = BrowserCapture::start("file://" + page.string(), 320, 180, kFps);
  ASSERT_TRUE(started) << started.message();
  auto first = started->frames.recv_timeout(60s);
  ASSERT_EQ(first.status, RecvStatus::value) << "the page never showed";
  EXPECT_EQ(first.value->width, 320u);
  EXPECT_EQ(first.value->height, 180u);
  // Pictures over three seconds: how many came, and whether those 1 s apart differ.
  std::vector<CaptureFrame> frames;
  const auto from = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - from < 3s) {
    auto got = started->frames.recv_timeout(200ms);
    if (got.status == RecvStatus::value) frames.push_back(std::move(*got.value));
  }
  const double rate = frames.size() / 3.0;
  std::cout << "page pictures per second: " << rate << " (source rate " << kFps << ")\n";
  EXPECT_LE(rate, kFps * 1.5);
  ASSERT_GE(frames.size(), 3u);
  bool differ = true;
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
    // The picture about 1 s after this one.
    std::size_t j = i + 1;
    while (j < frames.size() && frames[j].timestamp - frames[i].timestamp < 1s) ++j;
    if (j == frames.size()) break;
    differ = differ && *frames[i].data != *frames[j].data;
  }
  EXPECT_TRUE(differ) << "two pictures 1 s apart were the same: the page does not run";
  // Paused: no pictures, the browser stays; resumed: pictures again.
  started->capture.set_paused(true);
  while (started->frames.recv_timeout(500ms).status == RecvStatus::value) {
  }
  EXPECT_EQ(started->frames.recv_timeout(1s).status, RecvStatus::timeout);
  started->capture.set_paused(false);
  EXPECT_EQ(started->frames.recv_timeout(10s).status, RecvStatus::value);
  ASSERT_FALSE(browser_processes().empty());
  started->capture.stop();
  expect_nothing_left("after stop");
}

// A page held but read by nobody for a while (a source of the studio-mode
// preview scene, or one whose composition is being started): its channel
// fills with the pictures of that moment. The page then changes once and
// stays still, so the browser sends no other picture: the reader that comes
// back still gets the page as it is now, not the pictures that waited.
TEST_F(ChromiumTest, AReaderThatComesBackGetsThePageAsItIsNow) {
  const fs::path page = tmp.path() / "settles.html";
  // A counter for a second and a half (pictures enough to fill the channel), then red and still.
  test::write_file(page,
                   "<html><body style=\"margin:0;background:#0000ff\">"
                   "<div id=\"n\" style=\"color:#fff;font:60px sans-serif\">0</div>"
                   "<script>let n=0;const t=setInterval(()=>{document.getElementById('n').textContent=++n;"
                   "if(n==15){clearInterval(t);document.body.innerHTML='';document.body.style.background='#ff0000'}},100)"
                   "</script></body></html>");
  auto started = BrowserCapture::start("file://" + page.string(), 160, 90, 10);
  ASSERT_TRUE(started) << started.message();
  // Nobody reads while the page counts and turns red (a busy machine may take its time).
  std::this_thread::sleep_for(12s);
  std::optional<CaptureFrame> last;
  for (;;) {
    auto got = started->frames.recv_timeout(5s);
    if (got.status != RecvStatus::value) break;
    last = std::move(got.value);
  }
  ASSERT_TRUE(last) << "no picture came";
  EXPECT_TRUE(all_pixels(*last, 255, 0, 0, 2)) << "the reader got a picture from before the page settled";
  started->capture.stop();
  expect_nothing_left("after stop");
}

// Stopping a capture while its browser waits on a page that never answers
// ends that browser at once, not at the run's limit.
TEST_F(ChromiumTest, StopEndsARunInProgressAndWaitsForTheThread) {
  auto silent = test::LoopbackListener::open();
  ASSERT_TRUE(silent);
  BrowserRunSettings limited;
  limited.start_limit = 60s;
  auto started =
      BrowserCapture::start("http://127.0.0.1:" + std::to_string(silent->port()) + "/", 160, 90, 5, limited);
  ASSERT_TRUE(started) << started.message();
  ASSERT_TRUE(test::eventually([&] { return !browser_processes().empty(); }, 20s)) << "the browser never started";
  std::this_thread::sleep_for(1s);  // well into its run
  ASSERT_FALSE(browser_processes().empty());
  const auto before = std::chrono::steady_clock::now();
  started->capture.stop();
  const auto took = std::chrono::steady_clock::now() - before;
  // A look at the flag (50 ms), the browser killed (some 30 ms) and its
  // profile removed, which on an ext4 disk mounted with discard takes 0.1 to
  // 0.5 s; nothing near the run's limit.
  EXPECT_LT(took, 3s);
  std::cout << "stop took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  expect_nothing_left("after stop");
  EXPECT_EQ(started->frames.recv_timeout(0ms).status, RecvStatus::closed);
}

// At exit the engine ends its page captures, browsers included, whether it is
// shut down or only dropped.
TEST_F(ChromiumTest, TheEngineEndsItsPageCapturesAtShutDownAndWhenDropped) {
  auto silent = test::LoopbackListener::open();
  ASSERT_TRUE(silent);
  for (bool shut_down : {true, false}) {
    AppState state;
    Scene scene;
    scene.id = "scene-a";
    SceneSource page;
    page.id = "page";
    page.kind = SourceKind::browser;
    page.config = {{"url", "http://127.0.0.1:" + std::to_string(silent->port()) + "/"}, {"width", 160}, {"height", 90}};
    scene.sources.push_back(page);
    state.scenes.push_back(scene);
    EngineOptions options;
    options.encoder_available = [](const std::string&, const std::string& codec) { return codec == "libx264"; };
    {
      MediaEngine engine(make_app_state_handle(state), options);
      ASSERT_TRUE(engine.switch_scene("scene-a"));
      ASSERT_TRUE(test::eventually([&] { return !browser_processes().empty(); }, 20s)) << shut_down;
      if (shut_down) {
        engine.shut_down(1s);
        EXPECT_TRUE(engine.browser_capture_ids().empty());
        expect_nothing_left("after shut_down");
      }
    }
    expect_nothing_left(shut_down ? "after shut_down and drop" : "after drop");
  }
}

// The engine's scene switch starts the page's capture and its frames reach
// the pipeline: the preview shows the page.
TEST_F(ChromiumTest, APageSourceInTheSceneReachesThePreview) {
  ORVEX_SKIP_WITHOUT_FFMPEG();
  AppState state;
  Scene scene;
  scene.id = "scene-a";
  SceneSource page;
  page.id = "page";
  page.name = "Page";
  page.kind = SourceKind::browser;
  page.transform = {0, 0, 1, 1, 0, 1};
  page.config = {{"url", "file://" + red_page().string()}, {"width", 320}, {"height", 180}, {"fps", 5}};
  scene.sources.push_back(page);
  state.scenes.push_back(scene);
  state.active_scene_id = "scene-a";
  state.settings.output.width = 640;
  state.settings.output.height = 360;
  state.settings.output.fps = 30;
  state.settings.output.encoder = "libx264";
  EngineOptions options;
  options.encoder_available = [](const std::string&, const std::string& codec) { return codec == "libx264"; };
  MediaEngine engine(make_app_state_handle(state), options);
  ASSERT_TRUE(engine.switch_scene("scene-a"));
  EXPECT_EQ(engine.browser_capture_ids(), std::vector<std::string>{"page"});
  auto preview = engine.start_preview("scene-a");
  ASSERT_TRUE(preview) << preview.message();
  PreviewReceiver& rx = *preview;
  bool red = test::eventually(
      [&] {
        auto got = rx.recv_timeout(500ms);
        if (got.status != RecvStatus::value) return false;
        const PreviewJpeg& jpeg = *got.value;
        tjhandle h = tjInitDecompress();
        int w = 0, hgt = 0, sub = 0, cs = 0;
        std::vector<std::uint8_t> rgb;
        if (tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &w, &hgt, &sub, &cs) == 0) {
          rgb.resize(std::size_t(w) * hgt * 3);
          if (tjDecompress2(h, jpeg.data(), jpeg.size(), rgb.data(), w, 0, hgt, TJPF_RGB, 0) != 0) rgb.clear();
        }
        tjDestroy(h);
        if (rgb.empty()) return false;
        const std::uint8_t* mid = &rgb[(std::size_t(hgt / 2) * w + w / 2) * 3];
        return mid[0] > 200 && mid[1] < 50 && mid[2] < 50;
      },
      40s);
  EXPECT_TRUE(red) << "no preview picture showed the red page";
  engine.stop_preview();
}

}  // namespace
}  // namespace orvex
