// The scene and source commands with the studio's own media engine: real
// screen captures on a private X server, image inputs and ffmpeg. The test
// drives the preview and the stream through the engine's own operations and
// counts the pipeline's rebuilds through the engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>

#include "app/watch/engine_link.hpp"
#include "app/studio_core.hpp"
#include "media/engine/media_engine.hpp"
#include "state/state_file.hpp"
#include "support/child_pipes.hpp"
#include "support/event_recorder.hpp"
#include "support/eventually.hpp"
#include "support/loopback.hpp"
#include "support/preview_picture.hpp"
#include "support/pulse_server.hpp"
#include "support/rtmp_server.hpp"
#include "support/stream_viewer.hpp"
#include "support/support.hpp"
#include "app/studio_engine_fixture.hpp"
#include "support/x_test_window.hpp"
#include "support/xvfb.hpp"
#include "support/live_ffmpeg.hpp"

namespace orvex {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

SceneSource stored_source(std::string id, SourceKind kind, Transform t, JsonValue config = JsonValue::object()) {
  SceneSource s;
  s.id = std::move(id);
  s.name = s.id;
  s.kind = kind;
  s.transform = t;
  s.config = std::move(config);
  return s;
}

using test::Rgb;

// The colour at a fraction of the picture's width and height.
Rgb colour_at(const test::Picture& pic, double fx, double fy) {
  return pic.at(static_cast<int>(fx * pic.width), static_cast<int>(fy * pic.height));
}

constexpr Rgb kRed{255, 0, 0}, kBlue{0, 0, 255}, kBlack{0, 0, 0};

// The studio's native side in this process over a stored state.
class EngineStudio : public test::StudioEngineTest {
 protected:
  void SetUp() override {
    ORVEX_SKIP_WITHOUT_FFMPEG();
    ASSERT_TRUE(x_.ok());
    // The whole screen is red: what every screen source shows.
    window_ = std::make_unique<test::TestWindow>(test::TestWindowSpec{0, 0, 640, 360, 0xff0000});
    ASSERT_TRUE(window_->ok());
    test::move_pointer(639, 359);
    image_ = (dir_.path() / "blue.png").string();
    ASSERT_EQ(test::run_captured({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                  "color=c=blue:s=64x64", "-frames:v", "1", image_})
                  .status,
              0);
  }

  void start(AppState state, EngineOptions engine_options = {}) {
    state.settings.output.width = 640;
    state.settings.output.height = 360;
    state.settings.output.fps = 15;
    start_studio(state, events_, std::move(engine_options));
  }

  std::string new_id(const std::string& name, JsonValue args) { return JsonValue::parse(ok(name, args)); }

  template <class F>
  auto with_engine(F&& f) {
    std::unique_lock lock(core_->shared().engine->mutex());
    return f(*core_->shared().engine->get());
  }
  std::uint64_t rebuilds() { return info().rebuilds; }
  std::vector<std::string> pipeline_ids() {
    std::vector<std::string> ids;
    for (const auto& s : info().sources) ids.push_back(s.id);
    return ids;
  }
  std::vector<std::string> capture_ids() {
    return with_engine([](MediaEngine& e) { return e.capture_ids(); });
  }
  // The running ffmpeg's arguments, NUL-separated as in /proc.
  std::string ffmpeg_args() {
    auto pid = info().child_pid;
    return pid ? test::program_command_line(*pid) : std::string();
  }

  test::TempDir dir_;
  test::ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  test::Xvfb x_{640, 360};
  std::unique_ptr<test::TestWindow> window_;
  std::string image_;
  std::shared_ptr<test::EventRecorder> events_ = std::make_shared<test::EventRecorder>();
};

// The machine's own capture back end, but for the pictures of each page
// capture, which a relay passes on and notes when the first red one went by.
class PageWatch final : public CaptureServices {
 public:
  using Clock = std::chrono::steady_clock;
  ~PageWatch() override {
    stop_->store(true);
    relays_.clear();  // each joined
  }
  Result<CaptureHandle> start_capture_runtime(const SceneSource& source, const CaptureSizeHint& hint) override {
    return inner_->start_capture_runtime(source, hint);
  }
  Result<BrowserCaptureStart> start_browser_capture(const std::string& url, std::uint32_t width, std::uint32_t height,
                                                    std::uint32_t fps) override {
    auto started = inner_->start_browser_capture(url, width, height, fps);
    if (!started) return started;
    auto [tx, rx] = make_frame_channel();
    auto relay = NamedThread::spawn(
        "test-page-relay", 0,
        [this, from = std::make_shared<FrameReceiver>(std::move(started->frames)),
         to = std::make_shared<FrameSender>(std::move(tx)), stop = stop_] {
          while (!stop->load()) {
            auto got = from->recv_timeout(100ms);
            if (got.status == RecvStatus::closed) return;
            if (got.status != RecvStatus::value) continue;
            if (centre_is_red(*got.value)) {
              std::lock_guard lock(mutex_);
              if (!first_red_) first_red_ = Clock::now();
            }
            if (to->try_send(std::move(*got.value)) == OfferResult::closed) return;
          }
        });
    if (!relay) return fail(relay.message());
    std::lock_guard lock(mutex_);
    relays_.push_back(std::move(*relay));
    return BrowserCaptureStart{std::move(started->capture), std::move(rx)};
  }
  std::vector<CaptureTargetInfo> list_capture_targets(CaptureTargetKind kind) override {
    return inner_->list_capture_targets(kind);
  }
  ReadinessSources readiness_sources() override { return inner_->readiness_sources(); }
  // When a page capture first gave a red picture (since the last forget).
  std::optional<Clock::time_point> first_red() const {
    std::lock_guard lock(mutex_);
    return first_red_;
  }
  void forget() {
    std::lock_guard lock(mutex_);
    first_red_.reset();
  }

 private:
  static bool centre_is_red(const CaptureFrame& frame) {
    const std::size_t at = (std::size_t{frame.height / 2} * frame.width + frame.width / 2) * 4;
    if (!frame.data || frame.data->size() < at + 4) return false;
    const auto& p = *frame.data;
    return p[at] > 200 && p[at + 1] < 50 && p[at + 2] < 50;
  }

  std::shared_ptr<CaptureServices> inner_ = make_system_capture_services();
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  mutable std::mutex mutex_;
  std::optional<Clock::time_point> first_red_;
  std::vector<NamedThread> relays_;
};

// A web server on loopback (python's own) serving one red page; stopped with the object.
class RedPageServer {
 public:
  RedPageServer() {
    test::write_file(dir_.path() / "red.html", "<html><body style=\"margin:0;background:#ff0000\"></body></html>");
    pid_ = test::spawn({"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir_.path().string(),
                        std::to_string(port_)});
  }
  ~RedPageServer() {
    if (pid_ > 0) test::terminate(pid_);
  }
  bool ready() const {
    return pid_ > 0 && test::eventually([&] { return test::connect_loopback(port_).valid(); }, 20s);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/red.html"; }

 private:
  test::TempDir dir_;
  std::uint16_t port_ = test::free_loopback_port();
  int pid_ = -1;
};

// When the first picture whose centre is red came from `next` (which answers
// the next picture of an output, or nothing when none came in its time),
// looking for at most `limit`.
std::optional<std::chrono::steady_clock::time_point> first_red_picture(
    const std::function<std::optional<test::Picture>()>& next, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto picture = next();
    if (picture && picture->width > 0 && test::shows(*picture, 0.5, 0.5, kRed)) return std::chrono::steady_clock::now();
  }
  return std::nullopt;
}

AppState two_scenes(std::vector<SceneSource> a, std::vector<SceneSource> b) {
  AppState state = AppState::default_state();
  state.scenes = {Scene{"scene-a", "A", std::move(a)}, Scene{"scene-b", "B", std::move(b)}};
  state.active_scene_id = "scene-a";
  return state;
}

// Start a preview, add a screen source above an image, reorder them and move
// one: the preview pictures follow, an addition and a reorder with one
// rebuild each, a move with none.
TEST_F(EngineStudio, PreviewShowsTheNewStackingAndPlacement) {
  start(two_scenes({stored_source("img", SourceKind::image, {0, 0, 0.5f, 0.5f, 0, 1}, {{"path", image_}})}, {}));
  auto rx = with_engine([](MediaEngine& e) { return e.start_preview("scene-a"); });
  ASSERT_TRUE(rx) << rx.message();
  // Waits until a preview picture shows `want` at each point.
  auto shows = [&](std::vector<std::pair<std::pair<double, double>, Rgb>> want) {
    return test::eventually(
        [&] {
          auto got = rx->recv_timeout(500ms);
          if (got.status != RecvStatus::value) return false;
          test::Picture pic = test::decode_jpeg(*got.value);
          if (pic.width != 480) return false;
          for (const auto& [at, colour] : want)
            if (!test::near(colour_at(pic, at.first, at.second), colour, 50)) return false;
          return true;
        },
        20s);
  };
  const std::pair<double, double> top_left{0.2, 0.2}, bottom_right{0.8, 0.8};
  ASSERT_TRUE(shows({{top_left, kBlue}, {bottom_right, kBlack}}));

  std::uint64_t before = rebuilds();
  const std::string scene = "scene-a";
  std::string screen = new_id("add_source", {{"sceneId", scene}, {"kind", "screen"}, {"name", "Desk"}});
  EXPECT_EQ(rebuilds(), before + 1) << "an added source shows at once";
  EXPECT_FALSE(info().rebuild_pending);
  EXPECT_EQ(pipeline_ids(), (std::vector<std::string>{"img", screen}));

  // The screen goes to the bottom: the image shows on top of it.
  ok("reorder_sources", {{"sceneId", scene}, {"orderedIds", {screen, "img"}}});
  EXPECT_EQ(rebuilds(), before + 2);
  EXPECT_EQ(pipeline_ids(), (std::vector<std::string>{screen, "img"}));
  EXPECT_TRUE(shows({{top_left, kBlue}, {bottom_right, kRed}}));

  // The image moves to the bottom right, in the running graph.
  ok("update_source_transform",
     {{"sceneId", scene}, {"sourceId", "img"}, {"transform", {0.5, 0.5, 0.5, 0.5, 0, 1}}});
  EXPECT_EQ(rebuilds(), before + 2);
  EXPECT_TRUE(shows({{top_left, kRed}, {bottom_right, kBlue}}));

  // The screen back on top covers the image.
  ok("reorder_sources", {{"sceneId", scene}, {"orderedIds", {"img"}}});
  EXPECT_EQ(rebuilds(), before + 3);
  EXPECT_TRUE(shows({{top_left, kRed}, {bottom_right, kRed}}));

  // What leaves the composition as it is rebuilds nothing.
  struct Case {
    const char* cmd;
    JsonValue args;
    std::uint64_t rebuilds;
  };
  const Case cases[] = {
      {"reorder_sources", {{"sceneId", scene}, {"orderedIds", {"img", screen}}}, 0},
      {"update_source_transform", {{"sceneId", scene}, {"sourceId", "img"}, {"transform", {0.5, 0.5, 0.5, 0.5, 0, 1}}},
       0},
      {"rename_source", {{"sceneId", scene}, {"sourceId", "img"}, {"newName", "Logo"}}, 0},
      {"create_scene", {{"name", "C"}}, 0},
      {"reorder_sources", {{"sceneId", "scene-b"}, {"orderedIds", {"img", screen}}}, 0},
      {"add_source", {{"sceneId", "scene-b"}, {"kind", "image"}, {"name", "Other"}}, 0},
      {"set_source_activation", {{"sourceId", "img"}, {"previewEnabled", false}, {"onAirEnabled", true}}, 0},
      {"set_source_activation", {{"sourceId", "img"}, {"previewEnabled", false}, {"onAirEnabled", false}}, 1},
      {"set_source_activation", {{"sourceId", "img"}, {"previewEnabled", false}, {"onAirEnabled", true}}, 1},
      {"remove_source", {{"sceneId", scene}, {"sourceId", screen}}, 1},
  };
  for (const auto& c : cases) {
    const std::uint64_t at = rebuilds();
    ok(c.cmd, c.args);
    EXPECT_EQ(rebuilds() - at, c.rebuilds) << c.cmd << " " << c.args.dump();
  }
  EXPECT_TRUE(shows({{top_left, kBlack}, {bottom_right, kBlue}}));
  EXPECT_TRUE(capture_ids().empty());
}

// While live, a drag restarts nothing: the running ffmpeg takes each new
// place; a reorder is shown at once by a rebuild.
TEST_F(EngineStudio, WhileLiveADragRestartsNothingAndAReorderShowsAtOnce) {
  test::RtmpServer server;
  ORVEX_SKIP_WITHOUT_RTMP_SERVER(server);
  // The screen over the image is not quite opaque, so the image under it is
  // still composed (a source wholly under an opaque screen is left out).
  start(two_scenes({stored_source("img", SourceKind::image, {0, 0, 0.5f, 0.5f, 0, 1}, {{"path", image_}}),
                    stored_source("scr", SourceKind::screen, {0, 0, 1, 1, 0, 0.9f})},
                   {}));
  ASSERT_TRUE(with_engine([](MediaEngine& e) { return e.switch_scene("scene-a"); }));
  auto started = with_engine([&](MediaEngine& e) { return e.start_stream(*PublishTarget::check({"local", server.live_url(), "k", {}})); });
  ASSERT_TRUE(started) << started.message();
  const std::uint64_t before = rebuilds();
  const auto pid = info().child_pid;
  const std::string args_before = ffmpeg_args();

  for (int i = 1; i <= 20; ++i) {
    const float x = 0.025f * i;
    ok("update_source_transform",
       {{"sceneId", "scene-a"}, {"sourceId", "img"}, {"transform", {x, x, 0.5, 0.5, 0, 1}}});
  }
  EXPECT_EQ(rebuilds(), before) << "a drag on air restarts nothing";
  EXPECT_EQ(info().child_pid, pid);
  EXPECT_EQ(ffmpeg_args(), args_before);
  EXPECT_FALSE(info().rebuild_pending);
  ok("reorder_sources", {{"sceneId", "scene-a"}, {"orderedIds", {"scr", "img"}}});
  EXPECT_EQ(rebuilds(), before + 1);
  JsonValue scenes = JsonValue::parse(ok("get_scenes", JsonValue::object()));
  EXPECT_EQ(scenes[0]["sources"][0]["id"], "scr");
  EXPECT_EQ(scenes[0]["sources"][1]["transform"]["x"].get<float>(), 0.5f);
  const std::string args_after = ffmpeg_args();
  EXPECT_NE(args_after.find("overlay@o1=x=320:y=180"), std::string::npos) << args_after;
  // The screen's feed is now the first input, the image the second.
  // The image is read through the checked copy, by the image reader.
  const std::string feed_input("-i\0pipe:", 8), image_input("-f\0image2\0", 10);
  ASSERT_NE(args_after.find(feed_input), std::string::npos);
  ASSERT_NE(args_after.find(image_input), std::string::npos) << args_after;
  EXPECT_LT(args_after.find(feed_input), args_after.find(image_input));
  EXPECT_GT(args_before.find(feed_input), args_before.find(image_input));
}

// While live, what leaves the programme as it is restarts nothing: a
// theme-only save, the edits of another scene (the studio's preview scene)
// and its new sources, which never join the programme, not even after a
// rebuild.
TEST_F(EngineStudio, WhileLiveWhatLeavesTheProgrammeAsItIsRestartsNothing) {
  test::RtmpServer server;
  ORVEX_SKIP_WITHOUT_RTMP_SERVER(server);
  start(two_scenes({stored_source("img", SourceKind::image, {0, 0, 0.5f, 0.5f, 0, 1}, {{"path", image_}})},
                   {stored_source("other", SourceKind::image, {0, 0, 1, 1, 0, 1}, {{"path", image_}})}));
  ok("enable_studio_mode", {{"previewSceneId", "scene-b"}});
  auto started = with_engine([&](MediaEngine& e) { return e.start_stream(*PublishTarget::check({"local", server.live_url(), "k", {}})); });
  ASSERT_TRUE(started) << started.message();
  ASSERT_EQ(pipeline_ids(), std::vector<std::string>{"img"});
  const auto pid = info().child_pid;
  const std::uint64_t before = rebuilds();

  JsonValue settings = JsonValue::parse(ok("get_settings", JsonValue::object()));
  settings["theme"] = settings["theme"] == "light" ? "dark" : "light";
  ok("save_settings", {{"settings", settings}});
  const std::string added = new_id("add_source", {{"sceneId", "scene-b"}, {"kind", "image"}, {"name", "Late"}});
  ok("update_source_config", {{"sceneId", "scene-b"}, {"sourceId", added}, {"config", {{"path", image_}}}});
  ok("update_source_transform",
     {{"sceneId", "scene-b"}, {"sourceId", "other"}, {"transform", {0.5, 0.5, 0.5, 0.5, 0, 1}}});
  ok("add_source_filter",
     {{"sceneId", "scene-b"}, {"sourceId", "other"}, {"name", ""}, {"kind", {{"type", "blur"}, {"radius", 2}}}});
  ok("reorder_sources", {{"sceneId", "scene-b"}, {"orderedIds", {added, "other"}}});
  ok("set_background_mode", {{"sourceId", "img"}, {"mode", "blur"}});
  EXPECT_EQ(rebuilds(), before);
  EXPECT_EQ(info().child_pid, pid);
  EXPECT_EQ(pipeline_ids(), std::vector<std::string>{"img"});

  // A rebuild for the programme's own edit still leaves the other scene out.
  ok("set_source_activation", {{"sourceId", "img"}, {"previewEnabled", true}, {"onAirEnabled", false}});
  ok("set_source_activation", {{"sourceId", "img"}, {"previewEnabled", true}, {"onAirEnabled", true}});
  EXPECT_EQ(rebuilds(), before + 2);
  EXPECT_EQ(pipeline_ids(), std::vector<std::string>{"img"});
}

// A source that a remaining scene still holds keeps its capture; a source
// that no scene holds any more has its capture ended.
TEST_F(EngineStudio, RemovalAndDeletionEndOnlyTheCapturesNoSceneHolds) {
  const Transform full{0, 0, 1, 1, 0, 1};
  start(two_scenes({stored_source("shared", SourceKind::screen, full), stored_source("only-a", SourceKind::screen, full)},
                   {stored_source("shared", SourceKind::screen, full)}));
  auto rx = with_engine([](MediaEngine& e) { return e.start_preview("scene-a"); });
  ASSERT_TRUE(rx) << rx.message();
  std::string b_screen = new_id("add_source", {{"sceneId", "scene-b"}, {"kind", "screen"}, {"name", "B"}});
  std::vector<std::string> running = {b_screen, "only-a", "shared"};
  std::sort(running.begin(), running.end());
  EXPECT_EQ(capture_ids(), running) << "an added source's capture runs whichever scene it joins";

  // The id of another scene's source, given with scene A: nothing is removed,
  // so nothing of the engine is stopped.
  ok("remove_source", {{"sceneId", "scene-a"}, {"sourceId", b_screen}});
  EXPECT_EQ(capture_ids(), running);
  // Removing "shared" from scene B alone leaves scene A's capture running.
  ok("remove_source", {{"sceneId", "scene-b"}, {"sourceId", "shared"}});
  EXPECT_EQ(capture_ids(), running);
  ok("add_source", {{"sceneId", "scene-b"}, {"kind", "text"}, {"name", "T"}});

  // Deleting the active scene puts scene B on programme and ends the capture
  // of "only-a"; "shared" is held by no scene now either.
  const std::uint64_t before = rebuilds();
  ok("delete_scene", {{"sceneId", "scene-a"}});
  EXPECT_EQ(capture_ids(), (std::vector<std::string>{b_screen}));
  std::vector<std::string> composed = pipeline_ids();
  ASSERT_EQ(composed.size(), 2u);
  EXPECT_EQ(composed[0], b_screen);
  EXPECT_EQ(rebuilds(), before + 1) << "one rebuild for the whole deletion";
  EXPECT_TRUE(info().running());
  EXPECT_EQ(JsonValue::parse(test::read_file(state_file_path()))["active_scene_id"], "scene-b");

  // Removing the last screen ends its capture before the answer.
  ok("remove_source", {{"sceneId", "scene-b"}, {"sourceId", b_screen}});
  EXPECT_TRUE(capture_ids().empty());
  EXPECT_EQ(pipeline_ids().size(), 1u);
  const auto names = events_->names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "source:removed"), 3);
}

// A page source whose page cannot load stays, without frames; an audio input
// gets a level meter under its id and joins no composition; removing it ends
// the meter.
TEST_F(EngineStudio, PageSourcesAndAudioInputs) {
  if (!test::have_program("pulseaudio")) GTEST_SKIP() << "pulseaudio not installed";
  test::PulseServer pulse;
  ASSERT_TRUE(pulse.ok()) << pulse.log();
  start(two_scenes({}, {}));
  auto meters = [&] {
    return with_engine([](MediaEngine& e) {
      std::vector<std::string> keys;
      e.visit_meters([&](const std::string& key, audio::AudioLevels&) { keys.push_back(key); });
      return keys;
    });
  };
  std::string page = new_id("add_source", {{"sceneId", "scene-a"}, {"kind", "browser"}, {"name", "Web"}});
  EXPECT_EQ(pipeline_ids(), (std::vector<std::string>{page}));
  // Another scene's source never joins the programme.
  std::string far_page = new_id("add_source", {{"sceneId", "scene-b"}, {"kind", "browser"}, {"name", "Far"}});
  EXPECT_EQ(pipeline_ids(), (std::vector<std::string>{page}));
  EXPECT_TRUE(info().frame_receiver_ids.empty());
  EXPECT_TRUE(with_engine([](MediaEngine& e) { return e.browser_capture_ids(); }).empty());

  std::string mic = new_id("add_source", {{"sceneId", "scene-a"}, {"kind", "audio_input"}, {"name", "Mic"}});
  EXPECT_EQ(meters(), (std::vector<std::string>{mic}));
  EXPECT_EQ(pipeline_ids(), (std::vector<std::string>{page, mic}));
  ok("remove_source", {{"sceneId", "scene-a"}, {"sourceId", mic}});
  EXPECT_TRUE(meters().empty());
  ok("remove_source", {{"sceneId", "scene-a"}, {"sourceId", page}});
  ok("remove_source", {{"sceneId", "scene-b"}, {"sourceId", far_page}});
  EXPECT_TRUE(pipeline_ids().empty());
}

// A page source added while the programme runs, then given its address (the
// page's own order of calls), joins the running composition: its first red
// picture is on the preview within 3 s while only previewing, and at the
// ingest within 3 s while live.
TEST_F(EngineStudio, APageGivenItsAddressAfterItWasAddedJoinsThePreviewAndTheStream) {
  if (!find_browser()) GTEST_SKIP() << "no chromium installed";
  if (!test::have_program("python3")) GTEST_SKIP() << "python3 not installed";
  test::RtmpServer server;
  if (!server.running()) GTEST_SKIP() << "nginx with the rtmp module is not available";
  RedPageServer pages;
  ASSERT_TRUE(pages.ready());
  auto watch = std::make_shared<PageWatch>();
  EngineOptions options;
  options.capture_backend = watch;
  start(two_scenes({}, {}), options);

  auto page_joins = [&](const std::function<std::optional<test::Picture>()>& output, const char* where,
                        std::string* page) {
    watch->forget();
    *page = new_id("add_source", {{"sceneId", "scene-a"}, {"kind", "browser"}, {"name", "Web"}});
    ok("update_source_config",
       {{"sceneId", "scene-a"},
        {"sourceId", *page},
        {"config", {{"url", pages.url()}, {"width", 320}, {"height", 180}, {"fps", 5}}}});
    // However long a busy machine's browser takes to bring its first picture.
    const auto shown = first_red_picture(output, 60s);
    const auto red = watch->first_red();
    ASSERT_TRUE(red) << where << ": the page never showed red";
    ASSERT_TRUE(shown) << where << ": the page never reached the output";
    EXPECT_LE(*shown - *red, 3s) << where;
  };

  auto rx = with_engine([](MediaEngine& e) { return e.start_preview("scene-a"); });
  ASSERT_TRUE(rx) << rx.message();
  std::string page;
  page_joins(
      [&]() -> std::optional<test::Picture> {
        auto got = rx->recv_timeout(500ms);
        if (got.status != RecvStatus::value) return std::nullopt;
        return test::decode_jpeg(*got.value);
      },
      "preview", &page);
  ok("remove_source", {{"sceneId", "scene-a"}, {"sourceId", page}});

  auto started = with_engine(
      [&](MediaEngine& e) { return e.start_stream(*PublishTarget::check({"local", server.live_url(), "k", {}})); });
  ASSERT_TRUE(started) << started.message();
  test::StreamViewer viewer(server.live_url() + "/k", 64, 36);
  ASSERT_TRUE(viewer.picture_after(std::chrono::steady_clock::now(), 20s)) << "the stream never came";
  page_joins([&] { return viewer.picture_after(std::chrono::steady_clock::now(), 1000ms); }, "stream", &page);
  EXPECT_TRUE(viewer.playing());
}

// A recording started first thing after start-up, with nothing composed yet
// (no stream, no preview): it composes the stored programme scene, as a
// stream's start does, so the whole first second of its file is the screen.
TEST_F(EngineStudio, ARecordingStartedFirstThingHoldsTheScreenFromItsFirstPicture) {
  // The screen shows its red (a busy X server paints late) before the studio starts.
  const std::string grabbed = (dir_.path() / "screen.rgb").string();
  ASSERT_TRUE(test::eventually(
      [&] {
        if (test::run({"ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-y", "-f", "x11grab", "-video_size",
                       "640x360", "-i", std::getenv("DISPLAY"), "-frames:v", "1", "-s", "64x36", "-pix_fmt", "rgb24",
                       "-f", "rawvideo", grabbed}) != 0)
          return false;
        const std::string bytes = test::read_file(grabbed);
        const test::Picture screen{64, 36, std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
        return bytes.size() == 64 * 36 * 3 && test::shows(screen, 0.5, 0.5, kRed);
      },
      20s));
  AppState state = two_scenes({stored_source("scr", SourceKind::screen, {0, 0, 1, 1, 0, 1})}, {});
  state.settings.recording.output_dir = (dir_.path() / "recordings").string();
  start(state);
  const std::string path = JsonValue::parse(ok("start_recording"));
  EXPECT_EQ(pipeline_ids(), std::vector<std::string>{"scr"});
  // Two seconds of pictures at the output's 15 a second.
  EXPECT_TRUE(test::eventually(
      [&] { return with_engine([](MediaEngine& e) { return e.recording_status().frames_written; }) >= 30; }, 60s));
  ok("stop_recording");
  auto finished = with_engine([](MediaEngine& e) { return e.recording_task(); });
  ASSERT_TRUE(finished);
  ASSERT_EQ(finished->wait_for(30s), std::future_status::ready);

  const std::string first_second = (dir_.path() / "first-second.rgb").string();
  ASSERT_EQ(test::run({"ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-i", path, "-frames:v", "15", "-s", "64x36",
                       "-pix_fmt", "rgb24", "-f", "rawvideo", first_second}),
            0);
  const std::string bytes = test::read_file(first_second);
  constexpr std::size_t kPicture = 64 * 36 * 3;
  ASSERT_EQ(bytes.size(), 15 * kPicture);
  for (std::size_t k = 0; k < 15; ++k) {
    test::Picture picture{64, 36,
                          std::vector<std::uint8_t>(bytes.begin() + k * kPicture, bytes.begin() + (k + 1) * kPicture)};
    const Rgb centre = picture.at(32, 18);
    EXPECT_TRUE(test::shows(picture, 0.5, 0.5, kRed))
        << "picture " << k << " is not the screen's: " << centre.r << "," << centre.g << "," << centre.b;
  }
}

}  // namespace
}  // namespace orvex
