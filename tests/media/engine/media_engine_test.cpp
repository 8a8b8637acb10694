// The engine over a capture back end of the test's own: construction, the
// encoder choice, scene switches, hot reloads and the listings.
#include "media/engine/media_engine.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/named_thread.hpp"
#include "support/loopback_tcp.hpp"

#include "support/log_capture.hpp"
#include "engine_fixtures.hpp"
#include "media/ffmpeg/encoder_availability.hpp"
#include "support/pulse_server.hpp"
#include "support/support.hpp"
#include "support/live_ffmpeg.hpp"

namespace orvex {
namespace {

using namespace std::chrono_literals;
using test::source_of;
using test::state_with;

struct EngineSetup {
  std::shared_ptr<test::FakeCaptureServices> backend = std::make_shared<test::FakeCaptureServices>();
  std::vector<std::string> probed;
  std::set<std::string> usable = {"libx264"};

  EngineOptions options() {
    EngineOptions o;
    o.capture_backend = backend;
    o.encoder_available = [this](const std::string& ffmpeg, const std::string& codec) {
      probed.push_back(ffmpeg + " " + codec);
      return usable.count(codec) > 0;
    };
    return o;
  }
};

TEST(MediaEngineCreation, CanvasDefaultsAndTheFirstEncoderThatReallyWorks) {
  EngineSetup setup;
  setup.usable = {"h264_qsv", "libx264"};
  OutputSettings output;
  output.width = 0;
  output.height = 720;
  output.fps = 0;
  test::LogCapture logs;
  MediaEngine engine(make_app_state_handle(state_with({}, output)), setup.options());
  // No test encode holds up the engine's creation: the choice waits to be begun or needed.
  EXPECT_TRUE(setup.probed.empty());
  EXPECT_EQ(engine.pipeline_info().codec, "");
  EXPECT_EQ(engine.live_codec(), "h264_qsv");
  EXPECT_EQ(engine.pipeline_info().codec, "h264_qsv");
  EXPECT_EQ(setup.probed, (std::vector<std::string>{"ffmpeg h264_nvenc", "ffmpeg h264_qsv"}));
  EXPECT_EQ(engine.pipeline_info().canvas_width, 1920u);
  EXPECT_EQ(engine.pipeline_info().canvas_height, 720u);
  EXPECT_EQ(engine.pipeline_info().fps, 30);
  EXPECT_EQ(logs.matching("Initialising MediaEngine").size(), 1u);
  EXPECT_EQ(logs.matching("ScenePipeline: canvas=1920x720@30 codec=h264_qsv").size(), 1u);
  EXPECT_EQ(engine.stream_status(), StreamStatus{});
  EXPECT_EQ(engine.recording_status(), RecordingStatus{});
  EXPECT_FALSE(engine.requested_capture_size());

  EngineSetup none;
  none.usable = {};
  MediaEngine fallback(make_app_state_handle(state_with({})), none.options());
  EXPECT_EQ(fallback.live_codec(), "libx264");
  EXPECT_EQ(none.probed.size(), 4u);
}

// The choice begun in the background runs once, however many ask, and a
// stream asks for it before its first ffmpeg.
TEST(MediaEngineCreation, TheLiveCodecChoiceBegunEarlyRunsOnceOffTheCallersThread) {
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  std::vector<std::string> threads;
  EngineOptions options;
  options.capture_backend = std::make_shared<test::FakeCaptureServices>();
  options.encoder_available = [&](const std::string&, const std::string& codec) {
    std::unique_lock lock(mutex);
    threads.push_back(current_thread_name());
    released_cv.wait(lock, [&] { return released; });
    return codec == "libx264";
  };
  MediaEngine engine(make_app_state_handle(state_with({})), options);
  engine.begin_live_codec_choice();  // returns although the test encode is held
  engine.begin_live_codec_choice();
  EXPECT_EQ(engine.pipeline_info().codec, "");
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  released_cv.notify_all();
  EXPECT_EQ(engine.live_codec(), "libx264");
  EXPECT_EQ(threads, (std::vector<std::string>(4, "orvex-codec")));
}

TEST(EncoderAvailability, ATestEncodeDecidesAndIsAskedOncePerProcess) {
  ORVEX_SKIP_WITHOUT_FFMPEG();
  // This machine's ffmpeg lists h264_nvenc, which cannot run here.
  EXPECT_TRUE(test_encode("ffmpeg", "libx264"));
  auto nvenc = test_encode("ffmpeg", "h264_nvenc");
  EXPECT_FALSE(nvenc);
  EXPECT_EQ(nvenc.message().rfind("test encode with h264_nvenc failed: ", 0), 0u) << nvenc.message();
  EXPECT_EQ(detect_live_codec([](const std::string& c) { return encoder_available("ffmpeg", c); }), "libx264");
  EXPECT_FALSE(test_encode("orvex-no-such-ffmpeg", "libx264"));

  std::atomic<int> probes{0};
  EncoderAvailability cache([&](const std::string&, const std::string& codec) {
    ++probes;
    std::this_thread::sleep_for(50ms);
    return codec == "libx264";
  });
  std::vector<std::thread> callers;
  std::atomic<int> yes{0};
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([&] { yes += cache.available("ffmpeg", "libx264") ? 1 : 0; });
  for (auto& t : callers) t.join();
  EXPECT_EQ(yes.load(), 4);
  EXPECT_FALSE(cache.available("ffmpeg", "h264_nvenc"));
  EXPECT_FALSE(cache.available("ffmpeg", "h264_nvenc"));
  EXPECT_EQ(probes.load(), 2);
}

TEST(MediaEngineScenes, SwitchStartsEachMissingCaptureOnceAndGoesOnPastFailures) {
  EngineSetup setup;
  setup.backend->failing = {"broken"};
  OutputSettings output;
  output.width = 1280;
  output.height = 720;
  output.fps = 30;
  JsonValue browser_config = {{"url", 5}, {"width", -5}, {"height", 1080.5}};
  JsonValue browser_low_bits = {{"url", "https://example.invalid/"}, {"width", 4294967296ull + 1280}, {"fps", 12}};
  auto state = state_with({source_of("screen-1", SourceKind::screen), source_of("broken", SourceKind::window),
                           source_of("img", SourceKind::image, {{"path", "/nope.png"}}),
                           source_of("web-empty", SourceKind::browser, browser_config),
                           source_of("web", SourceKind::browser, browser_low_bits),
                           source_of("mic", SourceKind::audio_input)},
                          output);
  test::LogCapture logs;
  MediaEngine engine(make_app_state_handle(state), setup.options());
  ASSERT_TRUE(engine.switch_scene("scene-a"));

  EXPECT_EQ(setup.backend->started, (std::vector<std::string>{"screen-1", "broken"}));
  ASSERT_EQ(setup.backend->hints.size(), 2u);
  EXPECT_EQ(setup.backend->hints[0], std::make_optional(std::make_pair(1280u, 720u)));
  EXPECT_EQ(setup.backend->browser_calls,
            (std::vector<test::FakeCaptureServices::BrowserCall>{{"", 1280, 720, 5},
                                                                  {"https://example.invalid/", 1280, 720, 12}}));
  // The one that cannot start yet is kept, trying again every 2 s.
  EXPECT_EQ(engine.capture_ids(), (std::vector<std::string>{"broken", "screen-1"}));
  EXPECT_EQ(engine.browser_capture_ids(), std::vector<std::string>{"web"});
  EXPECT_EQ(engine.pipeline_info().sources.size(), 6u);
  EXPECT_FALSE(engine.pipeline_info().running());  // nothing wants a pipeline yet
  EXPECT_EQ(logs.matching("Switching compositor to scene scene-a").size(), 1u);
  EXPECT_EQ(logs.matching("Capture for 'name-broken' cannot start yet (capture refused by the test); trying again "
                          "every 2 s")
                .size(),
            1u);
  EXPECT_EQ(
      logs.matching("Could not restore browser capture for name-web-empty (web-empty): BrowserCapture: URL is empty")
          .size(),
      1u);

  // A second switch starts nothing new (the failed one keeps trying by
  // itself); the page that failed is tried again.
  ASSERT_TRUE(engine.switch_scene("scene-a"));
  EXPECT_EQ(setup.backend->starts_of("screen-1"), 1);
  EXPECT_EQ(setup.backend->browser_calls.size(), 3u);

  // An unknown scene: no error, an empty source list, the captures stay.
  ASSERT_TRUE(engine.switch_scene("no-such-scene"));
  EXPECT_TRUE(engine.pipeline_info().sources.empty());
  EXPECT_EQ(engine.capture_ids(), (std::vector<std::string>{"broken", "screen-1"}));
  // Needed again: the capture that could not start is started once it can.
  {
    std::lock_guard lock(setup.backend->mutex);
    setup.backend->failing.clear();
  }
  ASSERT_TRUE(engine.switch_scene("scene-a"));
  EXPECT_TRUE(test::eventually(
      [&] {
        std::lock_guard lock(setup.backend->mutex);
        return setup.backend->paused.count("broken") > 0;
      },
      10s));
}

// A screen wholly under an opaque full-canvas screen shows nothing: its
// capture waits while the runs leave it out, and takes pictures again from
// the start of the run that draws it once the cover moves away.
TEST(MediaEngineScenes, TheCaptureOfAWhollyHiddenSourceWaitsUntilARunDrawsIt) {
  EngineSetup setup;
  AppState state = state_with({source_of("under", SourceKind::screen), source_of("cover", SourceKind::screen)});
  auto handle = make_app_state_handle(state);
  MediaEngine engine(handle, setup.options());
  ASSERT_TRUE(engine.switch_scene("scene-a"));
  auto preview = engine.start_preview("scene-a");
  ASSERT_TRUE(preview) << preview.message();
  EXPECT_TRUE(setup.backend->is_paused("under"));
  EXPECT_FALSE(setup.backend->is_paused("cover"));
  struct Step {
    const char* what;
    Transform cover;
    bool under_paused;
  } steps[] = {
      {"the cover on the right half", {0.5f, 0, 0.5f, 1, 0, 1}, false},
      {"the cover over all again", {0, 0, 1, 1, 0, 1}, true},
      {"the cover half transparent", {0, 0, 1, 1, 0, 0.5f}, false},
  };
  for (const Step& step : steps) {
    const std::uint64_t runs = engine.pipeline_info().rebuilds;
    ASSERT_TRUE(engine.apply_source_transform("scene-a", "cover", step.cover)) << step.what;
    EXPECT_GT(engine.pipeline_info().rebuilds, runs) << step.what;
    EXPECT_EQ(setup.backend->is_paused("under"), step.under_paused) << step.what;
    EXPECT_FALSE(setup.backend->is_paused("cover")) << step.what;
  }
  engine.stop_preview();
}

// Two scenes with a screen each: only the captures of the scene on the
// programme take pictures; a switch resumes the other; a capture that ended
// by itself is started anew at the switch; every start, a reconfiguration
// included, follows the output rate unless the source names its own.
TEST(MediaEngineScenes, OnlyTheProgrammesCapturesRunAndEndedOnesStartAgain) {
  EngineSetup setup;
  OutputSettings output;
  output.fps = 60;
  AppState state = state_with({source_of("screen-a", SourceKind::screen)}, output);
  Scene b;
  b.id = "scene-b";
  b.sources = {source_of("screen-b", SourceKind::screen), source_of("window-b", SourceKind::window, {{"fps", 24}})};
  state.scenes.push_back(b);
  auto handle = make_app_state_handle(state);
  MediaEngine engine(handle, setup.options());
  ASSERT_TRUE(engine.switch_scene("scene-a"));
  handle->write([](AppState& s) { s.active_scene_id = "scene-b"; });
  ASSERT_TRUE(engine.switch_scene("scene-b"));
  EXPECT_TRUE(setup.backend->is_paused("screen-a"));
  EXPECT_FALSE(setup.backend->is_paused("screen-b"));
  handle->write([](AppState& s) { s.active_scene_id = "scene-a"; });
  ASSERT_TRUE(engine.switch_scene("scene-a"));
  EXPECT_FALSE(setup.backend->is_paused("screen-a"));
  EXPECT_TRUE(setup.backend->is_paused("screen-b"));
  EXPECT_TRUE(setup.backend->is_paused("window-b"));
  EXPECT_EQ(setup.backend->starts_of("screen-a"), 1);

  // The studio-mode preview scene is held too.
  ASSERT_TRUE(engine.enable_studio_mode("scene-b"));
  EXPECT_FALSE(setup.backend->is_paused("screen-b"));
  ASSERT_TRUE(engine.disable_studio_mode());
  EXPECT_TRUE(setup.backend->is_paused("screen-b"));

  // A reconfigured capture starts at the output rate like the first start.
  ASSERT_TRUE(engine.reconfigure_source("scene-a", "screen-a"));
  {
    std::lock_guard lock(setup.backend->mutex);
    ASSERT_GE(setup.backend->configs.size(), 4u);
    for (const JsonValue& config : setup.backend->configs) {
      const bool own_rate = config.contains("fps") && config["fps"] == 24;
      EXPECT_TRUE(own_rate || config["fps"] == 60) << config.dump();
    }
    EXPECT_EQ(setup.backend->configs.back()["fps"], 60);
  }
  EXPECT_FALSE(setup.backend->is_paused("screen-a"));

  // A capture whose worker ended is started again at the next switch.
  {
    std::lock_guard lock(setup.backend->mutex);
    setup.backend->ending = {"screen-a"};
  }
  ASSERT_TRUE(engine.reconfigure_source("scene-a", "screen-a"));
  const int before = setup.backend->starts_of("screen-a");
  {
    std::lock_guard lock(setup.backend->mutex);
    setup.backend->ending.clear();
  }
  ASSERT_TRUE(engine.switch_scene("scene-a"));
  EXPECT_EQ(setup.backend->starts_of("screen-a"), before + 1);
}

// A web page of width or height 0 would give no picture at all: it is
// refused with its text, at a restore and at a reconfiguration, and no page
// capture is started for it.
TEST(MediaEngineScenes, APageSourceOfSizeZeroIsRefusedWithItsText) {
  EngineSetup setup;
  auto state = state_with({source_of("web", SourceKind::browser,
                                     {{"url", "https://example.invalid/"}, {"width", 0}, {"height", 720}})});
  test::LogCapture logs;
  MediaEngine engine(make_app_state_handle(state), setup.options());
  ASSERT_TRUE(engine.switch_scene("scene-a"));
  const std::string text = "A web page source needs a width and a height of at least 1 (not 0x720)";
  EXPECT_EQ(logs.matching("Could not restore browser capture for name-web (web): " + text).size(), 1u);
  auto got = engine.reconfigure_source("scene-a", "web");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.message(), text);
  EXPECT_TRUE(setup.backend->browser_calls.empty());
}

TEST(MediaEngineAudio, HotReloadWhileNotLiveOnlyChangesThePipelineCopy) {
  EngineSetup setup;
  test::LogCapture logs;
  MediaEngine engine(make_app_state_handle(state_with({source_of("mic", SourceKind::audio_input)})), setup.options());
  ASSERT_TRUE(engine.switch_scene("scene-a"));
  AudioFilters filters;
  filters.compressor = true;
  ASSERT_TRUE(engine.hot_reload_audio_filters("mic", filters));
  EXPECT_TRUE(engine.pipeline_info().sources[0].audio.filters.compressor);
  AudioSettings settings;
  settings.gain_db = 6;
  ASSERT_TRUE(engine.hot_reload_audio_settings("mic", settings));
  EXPECT_EQ(engine.pipeline_info().sources[0].audio, settings);
  ASSERT_TRUE(engine.hot_reload_audio_settings("no-such-source", AudioSettings{}));
  EXPECT_TRUE(logs.matching("Hot-reloading").empty());
  EXPECT_FALSE(engine.pipeline_info().running());
}

TEST(MediaEngineListings, TargetsAndReadinessComeFromTheBackEnd) {
  EngineSetup setup;
  MediaEngine engine(make_app_state_handle(state_with({})), setup.options());
  EXPECT_EQ(engine.list_screens(), (std::vector<CaptureTargetInfo>{{"display:1", "Screen 1", 1920, 1080}}));
  EXPECT_EQ(engine.list_windows(), (std::vector<CaptureTargetInfo>{{"window:7", "Editor", 0, 0}}));
  auto [screen, window] = engine.capture_readiness();
  EXPECT_FALSE(screen.ready);
  EXPECT_EQ(screen.summary, "No capturable displays detected.");
  EXPECT_FALSE(window.ready);
  // No camera on this machine: an empty list, not an error.
  auto cameras = engine.list_cameras();
  ASSERT_TRUE(cameras) << cameras.message();
}

TEST(MediaEngineListings, AudioInputsAreListedOnABlockingThread) {
  if (!test::have_program("pulseaudio")) GTEST_SKIP() << "pulseaudio not installed";
  test::PulseServer server;
  ASSERT_TRUE(server.ok()) << server.log();
  EngineSetup setup;
  MediaEngine engine(make_app_state_handle(state_with({})), setup.options());
  auto inputs = engine.list_audio_inputs();
  ASSERT_TRUE(inputs) << inputs.message();
  bool monitor = false;
  for (const auto& d : *inputs) monitor |= d.id == "orvex_test.monitor";
  EXPECT_TRUE(monitor);
}

TEST(MediaEngineStream, AFailedStartLeavesNothingThatCouldStreamLater) {
  EngineSetup setup;
  EngineOptions options = setup.options();
  options.pipeline_program = "orvex-no-such-ffmpeg";
  MediaEngine engine(make_app_state_handle(state_with({source_of("screen-1", SourceKind::screen)})), options);
  ASSERT_TRUE(engine.switch_scene("scene-a"));
  test::LogCapture logs;
  // An ingest that takes the connection and says nothing: the publish waits
  // while the composition's start fails.
  auto ingest = test::LoopbackListener::open();
  ASSERT_TRUE(ingest);
  auto started =
      engine.start_stream(*PublishTarget::check({"local", "rtmp://127.0.0.1:" + std::to_string(ingest->port()) + "/live", "key", std::nullopt}));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.message(), "failed to spawn ffmpeg: No such file or directory (os error 2)");
  EXPECT_FALSE(engine.pipeline_info().demand.live());
  EXPECT_FALSE(engine.stream_status().live);
  EXPECT_FALSE(engine.stream_target());
  EXPECT_TRUE(logs.matching("Stream started").empty());

  // A later change of composition must not start streaming by itself (a
  // rebuild would fail to start the program and fail the switch).
  ASSERT_TRUE(engine.switch_scene("scene-a"));
  EXPECT_FALSE(engine.pipeline_info().running());
}

}  // namespace
}  // namespace orvex
