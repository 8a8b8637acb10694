// The pipeline with a real ffmpeg: preview-only and live to a local RTMP
// server, with capture sources fed by test threads.
#include "media/pipeline/scene_pipeline.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "support/loopback_tcp.hpp"
#include "base/named_thread.hpp"
#include "support/preview_picture.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/arrival_reader.hpp"
#include "support/rtmp_server.hpp"
#include "support/stream_viewer.hpp"
#include "support/support.hpp"
#include "support/live_ffmpeg.hpp"

#include <fmt/format.h>
#include <png.h>
#include <sys/stat.h>

namespace orvex {
namespace {

using namespace std::chrono_literals;
using test::eventually;

using test::Rgb;

// A capture stand-in: offers solid-colour RGBA frames at about 30 a second.
class SyntheticCapture {
 public:
  SyntheticCapture(std::uint32_t w, std::uint32_t h, Rgb colour) {
    auto [tx, rx] = make_frame_channel();
    receiver_.emplace(std::move(rx));
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::size_t{w} * h * 4);
    for (std::size_t i = 0; i < bytes->size(); i += 4) {
      (*bytes)[i] = static_cast<std::uint8_t>(colour.r);
      (*bytes)[i + 1] = static_cast<std::uint8_t>(colour.g);
      (*bytes)[i + 2] = static_cast<std::uint8_t>(colour.b);
      (*bytes)[i + 3] = 255;
    }
    std::promise<void> named;
    auto named_future = named.get_future();
    thread_ = std::thread([this, tx = std::move(tx), bytes, w, h, named = std::move(named)]() mutable {
      pthread_setname_np(pthread_self(), "synthetic-cap");
      named.set_value();
      while (!stop_.load()) {
        CaptureFrame f{std::chrono::steady_clock::now(), bytes, w, h, false};
        if (tx.try_send(std::move(f)) == OfferResult::closed) break;
        std::this_thread::sleep_for(33ms);
      }
    });
    named_future.wait();
  }
  ~SyntheticCapture() {
    stop_.store(true);
    thread_.join();
  }
  FrameReceiver take() { return std::move(*receiver_); }

 private:
  std::atomic<bool> stop_{false};
  std::optional<FrameReceiver> receiver_;
  std::thread thread_;
};

// The threads of the process, leaving out the test's own capture stand-ins
// (which end by themselves once the pipeline drops their channels).
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm = test::read_file(entry.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm != "synthetic-cap") names.push_back(comm);
  }
  return names;
}

int threads_named(std::string_view prefix) {
  int n = 0;
  for (const auto& name : thread_names()) n += name.rfind(prefix, 0) == 0;
  return n;
}

std::size_t open_fds() {
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator(); ++it)
    ++n;
  return n;
}

bool no_pipeline_threads() {
  return threads_named("orvex-pipe-") == 0 && threads_named("orvex-preview") == 0 &&
         threads_named("orvex-ffmpeg-lo") == 0 && threads_named("orvex-progress") == 0 &&
         threads_named("orvex-rec-feed") == 0;
}

using test::decode_jpeg;
using test::near;
using test::Picture;

std::optional<PreviewJpeg> next_image(PreviewReceiver& rx, std::chrono::milliseconds limit = 20s) {
  auto got = rx.recv_timeout(limit);
  if (got.status != RecvStatus::value) return std::nullopt;
  return std::move(*got.value);
}

// The newest image after `settle`, so that pictures from before a change are gone.
std::optional<PreviewJpeg> fresh_image(PreviewReceiver& rx, std::chrono::milliseconds settle = 1500ms) {
  auto until = std::chrono::steady_clock::now() + settle;
  std::optional<PreviewJpeg> last;
  while (std::chrono::steady_clock::now() < until)
    if (auto img = next_image(rx, 500ms)) last = std::move(img);
  return last ? last : next_image(rx);
}

OutputSettings output_of(std::uint32_t w, std::uint32_t h, std::uint8_t fps) {
  OutputSettings o;
  o.width = w;
  o.height = h;
  o.fps = fps;
  o.video_bitrate = 1000;
  o.audio_bitrate = 128;
  o.encoder = "libx264";
  return o;
}

SceneSource capture_source(std::string id, Transform t) {
  SceneSource s;
  s.id = std::move(id);
  s.kind = SourceKind::screen;
  s.transform = t;
  return s;
}

std::string cmdline_of(pid_t pid) {
  std::string raw = test::program_command_line(pid);
  for (char& c : raw)
    if (c == '\0') c = ' ';
  return raw;
}

struct LogCapture : test::LogCapture {
  std::string all() const {
    std::string text;
    for (const auto& l : lines()) text += l + "\n";
    return text;
  }
};

// A stand-in for the composition's ffmpeg that starts ffmpeg only after
// `delay` (the pipes it was given closed for the wait), so that its first
// picture comes when the test wants it; `then` "sleep 60" gives none at all.
std::string delayed_ffmpeg(const test::TempDir& dir, std::chrono::milliseconds delay,
                           std::string_view then = "ffmpeg \"$@\"") {
  static int made = 0;
  const std::filesystem::path path = dir.path() / ("composition-" + std::to_string(++made));
  std::ofstream(path) << "#!/bin/sh\nsleep " << fmt::format("{:.3f}", delay.count() / 1000.0)
                      << " 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-\nexec " << then << "\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path.string();
}

void print_figures(const char* what, const test::ArrivalReader::Figures& f) {
  std::cout << "[ figures ] " << what << ": largest step " << f.step_ms << " ms (at " << f.step_at_ms
            << "), longest wait " << f.wait_ms << " ms (at " << f.wait_at_ms << "), " << f.packets << " packets\n";
}

class ScenePipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEX_SKIP_WITHOUT_FFMPEG();
  }
};

// Live to a local nginx with one capture filling the frame, and a viewer
// that reads the stream from before the test's changes on.
class LivePipelineTest : public ScenePipelineTest {
 protected:
  void SetUp() override {
    ScenePipelineTest::SetUp();
    if (IsSkipped()) return;
    ORVEX_SKIP_WITHOUT_RTMP_SERVER(server_);
  }

  // Goes live to `key` and waits until the viewer has its first pictures.
  void go_live(const std::string& key) {
    pipeline_.set_stream_stats(stats_);
    pipeline_.attach_frame_receiver("cam", capture_.take());
    ASSERT_TRUE(pipeline_.set_sources({capture_source("cam", {0, 0, 1, 1, 0, 1})}));
    ASSERT_TRUE(pipeline_.start_stream(*PublishTarget::check({"local", server_.live_url(), key, std::nullopt}),
                                       output_of(320, 180, 30), std::nullopt));
    ASSERT_TRUE(pipeline_.wait_until_on_air(20s));
    reader_.emplace(server_.live_url() + "/" + key);
    ASSERT_TRUE(eventually([&] { return reader_->count() > 30; }, 30s));
  }

  // Ended in the reverse order: the viewer, the pipeline, its capture, the
  // server; the folder (of stand-in programs) outlives them all.
  test::TempDir dir_;
  test::RtmpServer server_;
  LogCapture logs_;
  SyntheticCapture capture_{320, 180, {0, 200, 0}};
  ScenePipeline pipeline_{output_of(320, 180, 30), "libx264"};
  std::shared_ptr<StreamStats> stats_ = std::make_shared<StreamStats>();
  std::optional<test::ArrivalReader> reader_;
};

TEST_F(ScenePipelineTest, PreviewOnlyWithAnImageGivesJpegsAtAboutFifteenASecond) {
  test::TempDir dir;
  std::string png = (dir.path() / "red image.png").string();
  ASSERT_EQ(test::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=red:s=320x240",
                       "-frames:v", "1", "-y", png}),
            0);
  ScenePipeline pipeline(output_of(640, 360, 30), "libx264");
  SceneSource img;
  img.id = "img";
  img.kind = SourceKind::image;
  img.transform = {0.25f, 0, 0.5f, 1, 0, 1};
  img.config = {{"path", png}};
  ASSERT_TRUE(pipeline.set_sources({img}));
  EXPECT_FALSE(pipeline.running());  // nothing is wanted yet

  auto [tx, rx] = make_preview_channel();
  auto started = pipeline.start_preview(tx);
  ASSERT_TRUE(started) << started.message();
  ASSERT_TRUE(pipeline.running());
  EXPECT_TRUE(pipeline.preview_only());

  auto first = next_image(rx);
  ASSERT_TRUE(first);
  // The rate over two seconds once pictures flow.
  pipeline.frame_counter()->exchange(0);
  std::this_thread::sleep_for(2s);
  std::uint64_t frames = pipeline.frame_counter()->exchange(0);
  EXPECT_GE(frames, 12u);
  EXPECT_LE(frames, 45u);

  auto pic = decode_jpeg(*fresh_image(rx, 200ms));
  ASSERT_EQ(pic.width, 480);
  ASSERT_EQ(pic.height, 270);
  EXPECT_TRUE(near(pic.at(240, 135), {255, 0, 0}));  // the image in the middle
  EXPECT_TRUE(near(pic.at(20, 135), {0, 0, 0}));     // the black canvas beside it

  pipeline.stop_preview();
  EXPECT_FALSE(pipeline.running());
  EXPECT_TRUE(no_pipeline_threads()) << ::testing::PrintToString(thread_names());
}

// With nothing to draw, nothing read paces the generated canvas: it must
// still come at the preview's rate, not as fast as ffmpeg can make it (which
// floods the preview's readers with hundreds of pictures a second).
TEST_F(ScenePipelineTest, APreviewOfNothingComesAtItsOwnRate) {
  ScenePipeline pipeline(output_of(640, 360, 30), "libx264");
  auto [tx, rx] = make_preview_channel();
  ASSERT_TRUE(pipeline.start_preview(tx));
  ASSERT_TRUE(next_image(rx));
  pipeline.frame_counter()->exchange(0);
  const auto from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2s);
  const std::uint64_t frames = pipeline.frame_counter()->exchange(0);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  // A busy machine only makes fewer.
  EXPECT_LE(static_cast<double>(frames), 15 * seconds + 8) << frames << " pictures in " << seconds << " s";
  pipeline.stop_preview();
}

TEST_F(ScenePipelineTest, AnImagePathIsOnlyEverOpenedAsALocalFile) {
  // A listener standing in for a web server the path points at.
  auto listener = test::LoopbackListener::open();
  ASSERT_TRUE(listener);
  ScenePipeline pipeline(output_of(320, 180, 30), "libx264");
  SceneSource img;
  img.id = "img";
  img.kind = SourceKind::image;
  img.transform = {0, 0, 1, 1, 0, 1};
  img.config = {{"path", "http://127.0.0.1:" + std::to_string(listener->port()) + "/x.png"}};
  ASSERT_TRUE(pipeline.set_sources({img}));
  auto [tx, rx] = make_preview_channel();
  ASSERT_TRUE(pipeline.start_preview(tx));
  auto conn = listener->accept_for(3s);
  ASSERT_TRUE(conn);
  EXPECT_FALSE(conn->has_value()) << "ffmpeg fetched the image path over the network";
  pipeline.stop_preview();
}

// A stream's composition has the preview's branch whether anybody looks or
// not: a preview opened and closed while live starts no new composition.
TEST_F(ScenePipelineTest, APreviewOpenedWhileLiveJoinsTheRunningComposition) {
  test::RtmpServer server;
  ORVEX_SKIP_WITHOUT_RTMP_SERVER(server);
  SyntheticCapture capture(320, 180, {0, 200, 0});
  ScenePipeline pipeline(output_of(320, 180, 30), "libx264");
  pipeline.set_stream_stats(std::make_shared<StreamStats>());
  pipeline.attach_frame_receiver("cam", capture.take());
  ASSERT_TRUE(pipeline.set_sources({capture_source("cam", {0, 0, 1, 1, 0, 1})}));
  ASSERT_TRUE(pipeline.start_stream(*PublishTarget::check({"local", server.live_url(), "unwatched", std::nullopt}), output_of(320, 180, 30),
                                    std::nullopt));
  ASSERT_TRUE(pipeline.wait_until_on_air(20s));
  const pid_t composition = *pipeline.child_pid();
  const std::string unwatched = cmdline_of(composition);
  EXPECT_NE(unwatched.find("-map [preview]"), std::string::npos) << unwatched;

  const std::uint64_t runs = pipeline.rebuild_count();
  for (int round = 0; round < 2; ++round) {
    auto [tx, rx] = make_preview_channel();
    ASSERT_TRUE(pipeline.start_preview(tx));
    EXPECT_TRUE(next_image(rx)) << "no preview picture in round " << round;
    pipeline.stop_preview();
  }
  ASSERT_TRUE(pipeline.live());
  EXPECT_EQ(pipeline.rebuild_count(), runs);
  EXPECT_EQ(pipeline.child_pid(), composition);
  EXPECT_EQ(server.publish_count(), 1u) << server.error_log();
  ASSERT_TRUE(pipeline.stop_stream());
}

// REC while live joins the running composition: its shut recording branch
// opens at the recording's size (the canvas's, then a smaller one) and shuts
// again, and the programme goes on in the same ffmpeg with one publish.
TEST_F(ScenePipelineTest, ARecordingStartedWhileLiveJoinsTheRunningComposition) {
  test::RtmpServer server;
  ORVEX_SKIP_WITHOUT_RTMP_SERVER(server);
  SyntheticCapture capture(320, 180, {0, 200, 0});
  ScenePipeline pipeline(output_of(320, 180, 30), "libx264");
  pipeline.set_stream_stats(std::make_shared<StreamStats>());
  pipeline.attach_frame_receiver("cam", capture.take());
  ASSERT_TRUE(pipeline.set_sources({capture_source("cam", {0, 0, 1, 1, 0, 1})}));
  ASSERT_TRUE(pipeline.start_stream(*PublishTarget::check({"local", server.live_url(), "rec", std::nullopt}),
                                    output_of(320, 180, 30), std::nullopt));
  ASSERT_TRUE(pipeline.wait_until_on_air(20s));
  const pid_t composition = *pipeline.child_pid();
  const std::uint64_t runs = pipeline.rebuild_count();
  const InputSize sizes[] = {{320, 180}, {160, 90}};
  for (const InputSize& size : sizes) {
    auto channel = make_recording_channel();
    FrameReceiver rx = std::move(channel.second);
    ASSERT_TRUE(pipeline.attach_recording(
        RecordingFeed{std::move(channel.first), std::make_shared<RecordingStats>(), size.width, size.height, 30}));
    auto got = rx.recv_timeout(10s);
    ASSERT_TRUE(got.value) << "no recording picture at " << size.width << "x" << size.height;
    EXPECT_TRUE(got.value->is_yuv);
    EXPECT_EQ(got.value->width, size.width);
    ASSERT_EQ(got.value->data->size(), recording_picture_bytes(size.width, size.height));
    // The capture's green: luma about 118 in the middle of the picture.
    const std::uint8_t luma = (*got.value->data)[size.width * (size.height / 2) + size.width / 2];
    EXPECT_NEAR(luma, 118, 20);
    ASSERT_TRUE(pipeline.detach_recording());
    // The pipeline's sender goes with the stop: the channel ends once it is drained.
    EXPECT_TRUE(test::eventually([&] { return rx.recv_timeout(100ms).status == RecvStatus::closed; }, 5s));
  }
  ASSERT_TRUE(pipeline.live());
  EXPECT_EQ(pipeline.rebuild_count(), runs);
  EXPECT_EQ(pipeline.child_pid(), composition);
  EXPECT_EQ(server.publish_count(), 1u) << server.error_log();
  ASSERT_TRUE(pipeline.stop_stream());
}

TEST_F(ScenePipelineTest, LiveStreamReachesTheRtmpServerAsH264AndAac) {
  test::RtmpServer server;
  ORVEX_SKIP_WITHOUT_RTMP_SERVER(server);
  if (!test::have_program("ffprobe")) GTEST_SKIP() << "ffprobe not installed";
  LogCapture logs;
  const std::string key = "orvex_secret_key_77";

  SyntheticCapture capture(320, 180, {0, 200, 0});
  ScenePipeline pipeline(output_of(640, 360, 30), "libx264");
  pipeline.attach_frame_receiver("cam", capture.take());
  ASSERT_TRUE(pipeline.set_sources({capture_source("cam", {0, 0, 1, 1, 0, 1})}));

  auto [tx, rx] = make_preview_channel();
  ASSERT_TRUE(pipeline.start_preview(tx));
  auto target = PublishTarget::check({"local", server.live_url() + "/", "  " + key + " ", std::nullopt});
  ASSERT_TRUE(target) << target.message();
  auto started = pipeline.start_stream(*target, output_of(640, 360, 30), std::nullopt);
  ASSERT_TRUE(started) << started.message();
  ASSERT_TRUE(pipeline.live());
  ASSERT_EQ(pipeline.feeders().size(), 1u);
  // The composition hands its packets to the carrier through a pipe it
  // inherited: no port another user could reach, and the address and its
  // key are on no command line.
  const std::string cmdline = cmdline_of(*pipeline.child_pid());
  EXPECT_NE(cmdline.find(" -f nut pipe:"), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find("tcp:"), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find(key), std::string::npos) << cmdline;

  std::string probe_out;
  int rc = test::probe_live_stream(server.live_url() + "/" + key, "stream=codec_type,codec_name,width,height",
                                   &probe_out);
  ASSERT_EQ(rc, 0) << probe_out << server.error_log();
  auto json = nlohmann::json::parse(probe_out.substr(probe_out.find('{')), nullptr, false);
  ASSERT_TRUE(json.contains("streams")) << probe_out;
  bool video = false, audio = false;
  for (const auto& s : json["streams"]) {
    if (s.value("codec_type", "") == "video") {
      video = true;
      EXPECT_EQ(s.value("codec_name", ""), "h264");
      EXPECT_EQ(s.value("width", 0), 640);
      EXPECT_EQ(s.value("height", 0), 360);
    }
    if (s.value("codec_type", "") == "audio") {
      audio = true;
      EXPECT_EQ(s.value("codec_name", ""), "aac");
    }
  }
  EXPECT_TRUE(video && audio) << probe_out;
  // The preview runs beside the programme.
  EXPECT_TRUE(next_image(rx));

  // Stopping the stream while the preview is open goes back to preview only:
  // the target is still known, but nothing is published.
  ASSERT_TRUE(pipeline.stop_stream());
  ASSERT_TRUE(pipeline.running());
  EXPECT_TRUE(pipeline.preview_only());
  std::string cmd = cmdline_of(*pipeline.child_pid());
  EXPECT_EQ(cmd.find(" flv "), std::string::npos) << cmd;
  // Nothing is composed but the preview, at its own rate, and no sound is read.
  EXPECT_EQ(cmd.find("[program]"), std::string::npos) << cmd;
  EXPECT_EQ(cmd.find("anullsrc"), std::string::npos) << cmd;
  EXPECT_NE(cmd.find(" -framerate 15 "), std::string::npos) << cmd;

  pipeline.stop_preview();
  EXPECT_FALSE(pipeline.running());
  EXPECT_TRUE(pipeline.feeders().empty());
  EXPECT_TRUE(no_pipeline_threads()) << ::testing::PrintToString(thread_names());

  std::string text = logs.all();
  EXPECT_NE(text.find("FFmpeg pipeline started (codec=libx264) → " + server.live_url() + "/"), std::string::npos) << text;
  EXPECT_NE(text.find("Pipeline rebuilt: 1 active sources"), std::string::npos);
  EXPECT_NE(text.find("Pipeline stopped"), std::string::npos);
  EXPECT_EQ(text.find(key), std::string::npos) << text;
}

// A change whose next composition cannot start (its ffmpeg fails at once)
// answers the failure, and the running composition goes on feeding the
// publish: the viewer's stream has no hole, one publish. The next change
// that can start takes over as usual.
TEST_F(LivePipelineTest, ANextCompositionThatFailsLeavesTheRunningOneOnAir) {
  ASSERT_NO_FATAL_FAILURE(go_live("failing_next"));
  test::ArrivalReader& reader = *reader_;
  const pid_t running = *pipeline_.child_pid();
  const auto from = test::ArrivalReader::Clock::now();

  pipeline_.set_program("false");
  auto failed = pipeline_.set_sources({capture_source("cam", {0, 0, 1, 1, 0, 0.5f})});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.message().find("the next composition's ffmpeg ended"), std::string::npos) << failed.message();
  EXPECT_EQ(pipeline_.child_pid(), running);
  EXPECT_TRUE(pipeline_.rebuild_pending());
  EXPECT_TRUE(pipeline_.running_on_air());
  EXPECT_NE(logs_.all().find("The next composition did not start; the running one stays on"), std::string::npos);
  const std::size_t seen = reader.count();
  EXPECT_TRUE(eventually([&] { return reader.count() > seen + 60; }, 15s)) << "the programme stopped";

  // The change waits to be tried again by itself, each pause longer than the
  // one before; a try that fails again leaves the running one on.
  ASSERT_TRUE(pipeline_.change_waiting());
  ASSERT_TRUE(eventually([&] { return pipeline_.change_due(); }, 5s));
  const auto retried_at = std::chrono::steady_clock::now();
  EXPECT_FALSE(pipeline_.retry_change());
  EXPECT_EQ(pipeline_.child_pid(), running);
  EXPECT_TRUE(pipeline_.running_on_air());
  EXPECT_FALSE(pipeline_.change_due(retried_at + 1500ms));
  EXPECT_TRUE(pipeline_.change_due(std::chrono::steady_clock::now() + 2100ms));

  pipeline_.set_program("ffmpeg");
  ASSERT_TRUE(eventually([&] { return pipeline_.change_due(); }, 5s));
  ASSERT_TRUE(pipeline_.retry_change());
  EXPECT_FALSE(pipeline_.change_waiting());
  EXPECT_FALSE(pipeline_.rebuild_pending());
  EXPECT_TRUE(pipeline_.running_on_air());
  EXPECT_NE(pipeline_.child_pid(), running);
  const std::size_t after = reader.count();
  EXPECT_TRUE(eventually([&] { return reader.count() > after + 60; }, 15s));
  const auto to = test::ArrivalReader::Clock::now();
  ASSERT_TRUE(pipeline_.stop_stream());
  EXPECT_EQ(server_.publish_count(), 1u) << server_.error_log();
  EXPECT_EQ(stats_->reconnect_count.load(), 0u);
  for (bool video : {true, false}) {
    const test::ArrivalReader::Figures f = reader.figures(video, from, to);
    EXPECT_FALSE(f.back) << video;
    EXPECT_LE(f.step_ms, 100) << video << " at " << f.step_at_ms;
  }
}

TEST_F(ScenePipelineTest, RebuildsKeepEveryCaptureFedAndLeaveNoThreadOrSocketBehind) {
  SyntheticCapture left(320, 180, {255, 0, 0});
  SyntheticCapture right(160, 90, {0, 0, 255});
  const std::size_t fds_before = open_fds();
  const std::size_t threads_before = thread_names().size();
  // The threads of one preview run: a feeder per capture, the preview and log
  // readers, and the two of the graph's command link.
  // A joined thread can still be listed in /proc for a moment (the kernel
  // wakes the joiner before the task is gone), so the count is given a
  // moment to settle; a thread left running would never leave it.
  auto expect_one_run = [&](int round) {
    EXPECT_TRUE(eventually([&] { return thread_names().size() == threads_before + 6; }, 2s))
        << "round " << round << ::testing::PrintToString(thread_names());
    EXPECT_EQ(threads_named("orvex-preview"), 1) << "round " << round;
    EXPECT_EQ(threads_named("orvex-ffmpeg-lo"), 1) << "round " << round;
    // One feeder per source, named after its port; the old ones have ended.
    EXPECT_EQ(threads_named("orvex-pipe-"), 2) << "round " << round;
  };
  {
    ScenePipeline pipeline(output_of(640, 360, 30), "libx264");
    pipeline.attach_frame_receiver("left", left.take());
    pipeline.attach_frame_receiver("right", right.take());
    ASSERT_TRUE(pipeline.set_sources({capture_source("left", {0, 0, 0.5f, 1, 0, 1}),
                                      capture_source("right", {0.5f, 0, 0.5f, 1, 0, 1})}));
    auto [tx, rx] = make_preview_channel();
    ASSERT_TRUE(pipeline.start_preview(tx));
    tx.reset();
    expect_one_run(0);

    std::optional<std::size_t> fds_of_a_run;
    for (int round = 0; round < 3; ++round) {
      if (round > 0) {
        auto old_pid = pipeline.child_pid();
        auto rebuilt = pipeline.rebuild();
        ASSERT_TRUE(rebuilt) << rebuilt.message();
        // Right after the rebuild: only the new run's threads.
        expect_one_run(round);
        EXPECT_NE(pipeline.child_pid(), old_pid);
      }
      ASSERT_EQ(pipeline.feeders().size(), 2u);
      // Both halves in colour: both sources are fed (before its first frame a
      // feeder writes a transparent placeholder).
      EXPECT_TRUE(eventually(
          [&] {
            auto img = fresh_image(rx, 300ms);
            if (!img) return false;
            auto pic = decode_jpeg(*img);
            return pic.width == 480 && near(pic.at(120, 135), {255, 0, 0}) && near(pic.at(360, 135), {0, 0, 255});
          },
          20s))
          << "round " << round;
      for (const auto& [id, feeder] : pipeline.feeders())
        EXPECT_EQ(threads_named(os_thread_name("orvex-pipe-" + std::to_string(feeder.number))), 1) << id;
      // Every run, once ffmpeg runs, holds the same descriptors: none
      // of an earlier run is left. The command link connects on its own
      // retry, so it may still be on its way a moment after the pictures.
      if (!fds_of_a_run) {
        std::this_thread::sleep_for(500ms);
        fds_of_a_run = open_fds();
      }
      EXPECT_TRUE(eventually([&] { return open_fds() == *fds_of_a_run; }, 5s))
          << "round " << round << ": " << open_fds() << " descriptors, the first run held " << *fds_of_a_run;
    }
    pipeline.stop_preview();
    // Right after the stop: nothing of the run is left.
    EXPECT_TRUE(eventually([&] { return thread_names().size() == threads_before; }, 2s))
        << ::testing::PrintToString(thread_names());
    // The pipeline keeps its private folder (and the lock that marks it as
    // in use) for as long as it lives.
    EXPECT_EQ(open_fds(), fds_before + 1);
  }
  EXPECT_EQ(thread_names().size(), threads_before) << ::testing::PrintToString(thread_names());
  EXPECT_EQ(open_fds(), fds_before);
}

TEST_F(ScenePipelineTest, FailedStartReportsTheErrorAndReleasesItsFeeders) {
  SyntheticCapture capture(64, 36, {9, 9, 9});
  const std::size_t threads_before = thread_names().size();
  ScenePipeline pipeline(output_of(640, 360, 30), "libx264");
  pipeline.attach_frame_receiver("cam", capture.take());
  ASSERT_TRUE(pipeline.set_sources({capture_source("cam", {0, 0, 1, 1, 0, 1})}));

  pipeline.set_program("orvex-no-such-ffmpeg");
  auto [tx, rx] = make_preview_channel();
  auto started = pipeline.start_preview(tx);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.message(), "failed to spawn ffmpeg: No such file or directory (os error 2)");
  EXPECT_FALSE(pipeline.running());
  EXPECT_TRUE(pipeline.feeders().empty());
  EXPECT_EQ(thread_names().size(), threads_before) << ::testing::PrintToString(thread_names());

  // A program that starts but never connects: its feeder is released by the
  // next stop instead of waiting for ever.
  pipeline.set_program("true");
  ASSERT_TRUE(pipeline.rebuild());
  EXPECT_EQ(pipeline.feeders().size(), 1u);
  pipeline.stop_preview();
  EXPECT_EQ(thread_names().size(), threads_before) << ::testing::PrintToString(thread_names());
}

// A PNG of `colour` made by ffmpeg.
std::string make_png(const std::filesystem::path& path, const char* colour, const char* size) {
  EXPECT_EQ(test::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                       std::string("color=c=") + colour + ":s=" + size, "-frames:v", "1", "-y", path.string()}),
            0);
  return path.string();
}

// A well-formed grey PNG of width x height (one bit a pixel, so that even a
// huge one is small on disk).
std::string make_huge_png(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height) {
  FILE* f = std::fopen(path.c_str(), "wb");
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  png_set_IHDR(png, info, width, height, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<png_byte> row((width + 7) / 8, 0xff);
  for (std::uint32_t y = 0; y < height; ++y) png_write_row(png, row.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
  return path.string();
}

SceneSource image_source(std::string id, const std::string& path, Transform t) {
  SceneSource s;
  s.id = id;
  s.name = "name-" + id;
  s.kind = SourceKind::image;
  s.transform = t;
  s.config = {{"path", path}};
  return s;
}

const Rgb kRed{255, 0, 0}, kBlack{0, 0, 0}, kGreen{0, 200, 0}, kBlue{0, 0, 255};

// The colours across the middle row, for failure messages.
std::string colours(const test::Picture& pic) {
  std::string text;
  for (int k = 0; k < 10; ++k) {
    const Rgb c = pic.at(pic.width * (2 * k + 1) / 20, pic.height / 2);
    text += "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ") ";
  }
  return text;
}

// A preview picture made at or after `from`: the first to come once the
// pictures waiting in the channel are gone.
std::optional<test::Picture> preview_after(PreviewReceiver& rx, std::chrono::steady_clock::time_point from) {
  while (std::chrono::steady_clock::now() < from) (void)rx.recv_timeout(50ms);
  while (rx.try_recv().status == RecvStatus::value) {
  }
  auto img = next_image(rx, 10s);
  if (!img) return std::nullopt;
  return decode_jpeg(*img);
}

// While live and previewing, an image moved from the left half to the right
// half, back, and then resized shows in the stream and in the preview one
// second later, every time in the same ffmpeg.
TEST_F(ScenePipelineTest, AMoveOrAResizeReachesTheStreamAndThePreviewWithinASecondInTheSameFfmpeg) {
  test::RtmpServer server;
  ORVEX_SKIP_WITHOUT_RTMP_SERVER(server);
  test::TempDir dir;
  const std::string png = make_png(dir.path() / "red.png", "red", "64x64");
  ScenePipeline pipeline(output_of(640, 360, 30), "libx264");
  ASSERT_TRUE(pipeline.set_sources({image_source("red", png, {0.05f, 0.25f, 0.3f, 0.5f, 0, 1})}));
  auto [tx, rx] = make_preview_channel();
  ASSERT_TRUE(pipeline.start_preview(tx));
  const std::string key = "moving_picture";
  ASSERT_TRUE(pipeline.start_stream(*PublishTarget::check({"local", server.live_url(), key, std::nullopt}), output_of(640, 360, 30), std::nullopt));
  test::StreamViewer reader(server.live_url() + "/" + key, 64, 36);
  ASSERT_TRUE(eventually(
      [&] {
        auto p = reader.picture_after(std::chrono::steady_clock::now(), 2s);
        return p && test::shows(*p, 0.2, 0.5, kRed) && test::shows(*p, 0.8, 0.5, kBlack);
      },
      40s))
      << "the stream never showed the picture on the left";
  const auto pid = pipeline.child_pid();
  const std::uint64_t runs = pipeline.rebuild_count();

  struct Step {
    const char* what;
    Transform transform;
    double red_x, black_x;
  } steps[] = {
      {"to the right half", {0.65f, 0.25f, 0.3f, 0.5f, 0, 1}, 0.8, 0.2},
      {"back to the left half", {0.05f, 0.25f, 0.3f, 0.5f, 0, 1}, 0.2, 0.8},
      {"resized over the right half", {0.5f, 0, 0.5f, 1, 0, 1}, 0.9, 0.3},
  };
  for (const Step& step : steps) {
    ASSERT_TRUE(pipeline.set_source_transform("red", step.transform));
    ASSERT_TRUE(pipeline.show_transform("red"));
    const auto second_later = std::chrono::steady_clock::now() + 1s;
    auto streamed = reader.picture_after(second_later, 10s);
    ASSERT_TRUE(streamed) << step.what;
    EXPECT_TRUE(test::shows(*streamed, step.red_x, 0.5, kRed)) << step.what << " (stream) " << colours(*streamed);
    EXPECT_TRUE(test::shows(*streamed, step.black_x, 0.5, kBlack)) << step.what << " (stream) " << colours(*streamed);
    auto previewed = preview_after(rx, second_later);
    ASSERT_TRUE(previewed) << step.what;
    EXPECT_TRUE(test::shows(*previewed, step.red_x, 0.5, kRed)) << step.what << " (preview) " << colours(*previewed);
    EXPECT_TRUE(test::shows(*previewed, step.black_x, 0.5, kBlack)) << step.what << " (preview) " << colours(*previewed);
  }
  EXPECT_EQ(pipeline.child_pid(), pid);
  EXPECT_EQ(pipeline.rebuild_count(), runs);
  EXPECT_TRUE(reader.playing());

  // A change of opacity cannot be sent: it rebuilds.
  ASSERT_TRUE(pipeline.set_source_transform("red", {0.5f, 0, 0.5f, 1, 0, 0.5f}));
  ASSERT_TRUE(pipeline.show_transform("red"));
  EXPECT_EQ(pipeline.rebuild_count(), runs + 1);
  pipeline.stop_preview();
  ASSERT_TRUE(pipeline.stop_stream());
}

// A picture entirely under an opaque screen is not composed; moving the
// screen off it brings it back at once, and covering it again drops it.
TEST_F(ScenePipelineTest, APictureHiddenUnderAScreenComesBackWhenTheScreenMoves) {
  test::TempDir dir;
  const std::string png = make_png(dir.path() / "red.png", "red", "64x64");
  SyntheticCapture capture(640, 360, kBlue);
  ScenePipeline pipeline(output_of(640, 360, 30), "libx264");
  pipeline.attach_frame_receiver("cam", capture.take());
  ASSERT_TRUE(pipeline.set_sources({image_source("red", png, {0, 0, 0.5f, 1, 0, 1}),
                                    capture_source("cam", {0, 0, 1, 1, 0, 1})}));
  auto [tx, rx] = make_preview_channel();
  ASSERT_TRUE(pipeline.start_preview(tx));
  struct Step {
    const char* what;
    Transform screen;
    bool picture_composed;
    Rgb left;
  } steps[] = {
      {"the screen over all", {0, 0, 1, 1, 0, 1}, false, kBlue},
      {"the screen on the right half", {0.5f, 0, 0.5f, 1, 0, 1}, true, kRed},
      {"the screen over all again", {0, 0, 1, 1, 0, 1}, false, kBlue},
  };
  for (const Step& step : steps) {
    ASSERT_TRUE(pipeline.set_source_transform("cam", step.screen) || &step == &steps[0]);
    ASSERT_TRUE(pipeline.show_transform("cam"));
    EXPECT_EQ(cmdline_of(*pipeline.child_pid()).find(" image2 ") != std::string::npos, step.picture_composed) << step.what;
    auto previewed = preview_after(rx, std::chrono::steady_clock::now() + 1s);
    ASSERT_TRUE(previewed) << step.what;
    EXPECT_TRUE(test::shows(*previewed, 0.2, 0.5, step.left)) << step.what << " " << colours(*previewed);
    EXPECT_TRUE(test::shows(*previewed, 0.8, 0.5, kBlue)) << step.what << " " << colours(*previewed);
  }
  pipeline.stop_preview();
}

// The picture table on air: no file that cannot be shown takes the stream
// down or holds it up; each is left out with one warning naming its source,
// however often the programme is rebuilt, and a good picture shows again.
TEST_F(ScenePipelineTest, NoPictureFileTakesTheProgrammeOffAir) {
  test::RtmpServer server;
  ORVEX_SKIP_WITHOUT_RTMP_SERVER(server);
  LogCapture logs;
  test::TempDir dir;
  const std::string good = make_png(dir.path() / "good.png", "red", "320x240");
  const std::string whole = test::read_file(good);
  test::write_file(dir.path() / "truncated.png", whole.substr(0, whole.size() / 2));
  std::filesystem::create_directory(dir.path() / "folder.png");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.png").c_str(), 0600), 0);
  struct Bad {
    const char* name;
    std::string path;
  } table[] = {
      {"missing", (dir.path() / "none.png").string()},
      {"directory", (dir.path() / "folder.png").string()},
      {"fifo", (dir.path() / "fifo.png").string()},
      {"zero", "/dev/zero"},
      {"huge", make_huge_png(dir.path() / "huge.png", 20000, 20000)},
      {"truncated", (dir.path() / "truncated.png").string()},
  };
  SyntheticCapture capture(320, 180, {0, 200, 0});
  ScenePipeline pipeline(output_of(640, 360, 30), "libx264");
  pipeline.attach_frame_receiver("cam", capture.take());
  auto stats = std::make_shared<StreamStats>();
  pipeline.set_stream_stats(stats);
  ASSERT_TRUE(pipeline.set_sources({capture_source("cam", {0, 0, 0.5f, 1, 0, 1})}));
  auto [tx, rx] = make_preview_channel();
  ASSERT_TRUE(pipeline.start_preview(tx));
  ASSERT_TRUE(pipeline.start_stream(*PublishTarget::check({"local", server.live_url(), "pictures", std::nullopt}), output_of(640, 360, 30),
                                    std::nullopt));
  for (const Bad& bad : table) {
    SCOPED_TRACE(bad.name);
    const std::string id = std::string("bad-") + bad.name;
    ASSERT_TRUE(pipeline.set_sources(
        {capture_source("cam", {0, 0, 0.5f, 1, 0, 1}), image_source(id, bad.path, {0.5f, 0, 0.5f, 1, 0, 1})}));
    ASSERT_TRUE(pipeline.rebuild());
    const std::uint64_t sent = stats->frames_sent.load();
    EXPECT_TRUE(eventually([&] { return stats->frames_sent.load() > sent + 30; }, 20s))
        << "frames sent: " << stats->frames_sent.load() << server.error_log();
    EXPECT_FALSE(pipeline.stream_ended_by_itself());
    auto pic = decode_jpeg(*fresh_image(rx, 300ms));
    EXPECT_TRUE(near(pic.at(120, 135), {0, 200, 0})) << "the capture beside it still shows";
    const auto warned = logs.matching("Image source 'name-" + id + "' (" + id + ") left out: " + bad.path + ": ");
    EXPECT_EQ(warned.size(), 1u) << logs.all();
  }
  // The good picture after them all.
  ASSERT_TRUE(pipeline.set_sources(
      {capture_source("cam", {0, 0, 0.5f, 1, 0, 1}), image_source("fine", good, {0.5f, 0, 0.5f, 1, 0, 1})}));
  EXPECT_TRUE(eventually([&] { return near(decode_jpeg(*fresh_image(rx, 300ms)).at(360, 135), {255, 0, 0}); }, 20s));
  EXPECT_TRUE(logs.matching("Image source 'name-fine'").empty());
  pipeline.stop_preview();
  ASSERT_TRUE(pipeline.stop_stream());
}

// ffmpeg reads an image's copy again for every picture: the copy that the
// next composition no longer uses stays while the composition that reads it
// runs beside the next one, and goes once it has ended.
TEST_F(ScenePipelineTest, AnImageCopyStaysUntilTheCompositionReadingItHasEnded) {
  test::TempDir dir;
  const std::string picture = make_png(dir.path() / "picture.png", "red", "320x240");
  const std::string other = make_png(dir.path() / "other.png", "green", "320x240");
  ScenePipeline pipeline(output_of(640, 360, 30), "libx264");
  ASSERT_TRUE(pipeline.set_sources({image_source("pic", picture, {0, 0, 1, 1, 0, 1})}));
  auto [tx, rx] = make_preview_channel();
  ASSERT_TRUE(pipeline.start_preview(tx));
  ASSERT_TRUE(next_image(rx));
  // The copy the running graph reads, from its command line.
  auto running_copy = [&] {
    const std::string line = cmdline_of(*pipeline.child_pid());
    const std::size_t at = line.find("file:");
    if (at == std::string::npos) return std::string();
    return line.substr(at + 5, line.find(".png", at) + 4 - at - 5);
  };
  struct Change {
    const char* what;
    std::function<Result<void>()> make;
  };
  const Change changes[] = {
      {"the source's file changed",
       [&] {
         make_png(picture, "blue", "320x240");
         return pipeline.rebuild();
       }},
      {"another picture in its place",
       [&] { return pipeline.set_sources({image_source("other", other, {0, 0, 1, 1, 0, 1})}); }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    const std::string before = running_copy();
    ASSERT_FALSE(before.empty());
    const pid_t reader = *pipeline.child_pid();
    // Watched through the change: the copy gone while its ffmpeg still runs.
    // The copy is looked at first, so a copy removed after its ffmpeg was
    // ended and reaped never counts.
    std::atomic<bool> changing{true}, gone_while_read{false};
    std::thread watch([&] {
      while (changing.load()) {
        const bool missing = !std::filesystem::exists(before);
        if (missing && ::kill(reader, 0) == 0) gone_while_read = true;
        std::this_thread::sleep_for(1ms);
      }
    });
    const Result<void> made = change.make();
    changing = false;
    watch.join();
    ASSERT_TRUE(made) << made.message();
    EXPECT_FALSE(gone_while_read.load()) << "the copy was removed while its composition still read it";
    const std::string after = running_copy();
    EXPECT_NE(after, before);
    EXPECT_TRUE(std::filesystem::exists(after));
    EXPECT_FALSE(std::filesystem::exists(before)) << "the ended composition's copy is left behind";
  }
  pipeline.stop_preview();
}

// A page whose capture has no picture yet never holds up the programme (the
// capture beside it shows at once); a capture started anew for the same
// source feeds the running ffmpeg, and one that ends leaves its last picture.
TEST_F(ScenePipelineTest, ACaptureWithoutPicturesHoldsNothingUpAndARestartedOneIsWiredInAgain) {
  SyntheticCapture green(320, 180, {0, 200, 0});
  auto [page_tx, page_rx] = make_frame_channel();
  ScenePipeline pipeline(output_of(640, 360, 30), "libx264");
  pipeline.attach_frame_receiver("cam", green.take());
  pipeline.attach_frame_receiver("page", std::move(page_rx));
  SceneSource page = capture_source("page", {0.5f, 0, 0.5f, 1, 0, 1});
  page.kind = SourceKind::browser;
  ASSERT_TRUE(pipeline.set_sources({capture_source("cam", {0, 0, 0.5f, 1, 0, 1}), page}));
  auto [tx, rx] = make_preview_channel();
  ASSERT_TRUE(pipeline.start_preview(tx));
  auto first = next_image(rx, 20s);
  ASSERT_TRUE(first) << "the programme waited for the page";
  EXPECT_TRUE(eventually([&] { return near(decode_jpeg(*fresh_image(rx, 200ms)).at(120, 135), kGreen); }, 20s));
  EXPECT_TRUE(near(decode_jpeg(*fresh_image(rx, 200ms)).at(360, 135), kBlack)) << "nothing over the canvas yet";

  // The page's capture is started anew (a reconfiguration): its pictures
  // reach the running ffmpeg.
  const auto pid = pipeline.child_pid();
  auto blue = std::make_unique<SyntheticCapture>(160, 90, Rgb{0, 0, 255});
  page_tx.reset();
  pipeline.attach_frame_receiver("page", blue->take());
  EXPECT_TRUE(eventually([&] { return near(decode_jpeg(*fresh_image(rx, 200ms)).at(360, 135), kBlue); }, 20s));
  // Its capture ends: the last picture stays.
  blue.reset();
  EXPECT_TRUE(near(decode_jpeg(*fresh_image(rx, 1500ms)).at(360, 135), kBlue));
  EXPECT_EQ(pipeline.child_pid(), pid);
  pipeline.stop_preview();
}

}  // namespace
}  // namespace orvex

namespace orvex {
namespace {

// The change-over's race: each next composition gives its first picture
// about when the change-over's limit (shortened here) runs out, some just
// before it, some just after. Whatever the outcome, the composition on air
// is the one the pipeline runs, the log says which, and the viewer never
// waits a second nor sees a step in the timestamps.
TEST_F(LivePipelineTest, AChangeOverAtItsLimitLeavesOneCompositionOnAirWhateverTheOutcome) {
  ASSERT_NO_FATAL_FAILURE(go_live("race"));
  test::ArrivalReader& reader = *reader_;
  std::this_thread::sleep_for(1s);

  // How long a composition takes here from its start to its first picture on
  // air; the limit leaves room for it, and the stand-in's delay moves its
  // first picture across the limit in steps.
  // The quickest of three: the machine's pace varies, and a limit that
  // every delayed one beats would test nothing.
  std::chrono::milliseconds startup = 60s;
  for (int i = 0; i < 3; ++i) {
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(pipeline_.set_sources({capture_source("cam", {0, 0, 1, 1, 0, i % 2 ? 1.0f : 0.9f})}));
    startup = std::min(startup, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started));
  }
  const auto limit = std::max<std::chrono::milliseconds>(1500ms, startup + 500ms);
  pipeline_.set_change_over_limit(limit);
  const auto edge = limit - startup;

  const auto from = test::ArrivalReader::Clock::now();
  int taken = 0, failed = 0;
  const int offsets_ms[] = {-600, -300, -150, -60, -20, 0, 20, 60, 150, 300, 600, 1000};
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    const auto delay = std::max<std::chrono::milliseconds>(0ms, edge + std::chrono::milliseconds(offsets_ms[round % 12]));
    pipeline_.set_program(delayed_ffmpeg(dir_, delay));
    const pid_t running = *pipeline_.child_pid();
    const std::size_t warned = logs_.matching("the running one stays on").size();
    auto changed = pipeline_.set_sources({capture_source("cam", {0, 0, 1, 1, 0, round % 2 ? 1.0f : 0.8f})});
    ASSERT_TRUE(pipeline_.running());
    if (changed) {
      ++taken;
      EXPECT_NE(*pipeline_.child_pid(), running);
      EXPECT_FALSE(pipeline_.change_waiting());
      EXPECT_EQ(logs_.matching("the running one stays on").size(), warned);
    } else {
      ++failed;
      EXPECT_NE(changed.message().find("gave no picture within"), std::string::npos) << changed.message();
      EXPECT_EQ(*pipeline_.child_pid(), running);
      EXPECT_TRUE(pipeline_.change_waiting());
      EXPECT_EQ(logs_.matching("the running one stays on").size(), warned + 1);
    }
    EXPECT_TRUE(pipeline_.running_on_air()) << (changed ? "taken" : "failed");
    // A composition given up on never goes on air later.
    std::this_thread::sleep_for(700ms);
    EXPECT_TRUE(pipeline_.running_on_air()) << (changed ? "taken" : "failed");
    ASSERT_TRUE(reader.reading());
  }
  const auto to = test::ArrivalReader::Clock::now();
  const std::size_t late = logs_.matching("went on air at the change-over's limit").size();
  std::cout << "[ figures ] limit " << limit.count() << " ms, start-up " << startup.count() << " ms: " << taken
            << " taken (" << late << " at the limit), " << failed << " given up\n";
  ASSERT_TRUE(pipeline_.stop_stream());
  EXPECT_EQ(server_.publish_count(), 1u) << server_.error_log();
  for (bool video : {true, false}) {
    SCOPED_TRACE(video ? "picture" : "sound");
    const test::ArrivalReader::Figures f = reader.figures(video, from, to);
    print_figures(video ? "picture" : "sound", f);
    EXPECT_FALSE(f.back);
    EXPECT_LE(f.step_ms, 1000) << "at " << f.step_at_ms;
    EXPECT_LT(f.wait_ms, 1000) << "at " << f.wait_at_ms;
  }
}

// A first start is not a change-over: beside a running preview, a first
// composition slower to give its picture than a change-over's limit still
// goes live, with one publish; one that gives no picture fails with why,
// and the ingest never hears of it.
TEST_F(ScenePipelineTest, AFirstStartWaitsForItsPictureAndPublishesOnlyOnceThereIsOne) {
  test::RtmpServer server;
  ORVEX_SKIP_WITHOUT_RTMP_SERVER(server);
  test::TempDir dir;
  SyntheticCapture capture(320, 180, {0, 200, 0});
  ScenePipeline pipeline(output_of(320, 180, 30), "libx264");
  pipeline.attach_frame_receiver("cam", capture.take());
  auto [tx, rx] = make_preview_channel();
  ASSERT_TRUE(pipeline.set_sources({capture_source("cam", {0, 0, 1, 1, 0, 1})}));
  ASSERT_TRUE(pipeline.start_preview(std::move(tx)));
  ASSERT_TRUE(next_image(rx));
  pipeline.set_change_over_limit(1000ms);
  const auto target = *PublishTarget::check({"local", server.live_url(), "first", std::nullopt});

  pipeline.set_program(delayed_ffmpeg(dir, 2500ms));
  ASSERT_TRUE(pipeline.start_stream(target, output_of(320, 180, 30), std::nullopt));
  ASSERT_TRUE(pipeline.wait_until_on_air(12s));
  EXPECT_TRUE(pipeline.running_on_air());
  EXPECT_TRUE(test::viewer_gets_picture_and_sound(server.live_url() + "/first", 15s));
  ASSERT_TRUE(pipeline.stop_stream());
  EXPECT_EQ(server.publish_count("first"), 1u) << server.error_log();

  for (bool with_preview : {true, false}) {
    SCOPED_TRACE(with_preview);
    if (!with_preview) pipeline.stop_preview();
    const std::string name = with_preview ? "none_beside_preview" : "none";
    pipeline.set_program(delayed_ffmpeg(dir, 0ms, "sleep 60"));
    const auto started = std::chrono::steady_clock::now();
    auto live = pipeline.start_stream(*PublishTarget::check({"local", server.live_url(), name, std::nullopt}),
                                      output_of(320, 180, 30), std::nullopt);
    if (live) live = pipeline.wait_until_on_air(12s);
    ASSERT_FALSE(live);
    EXPECT_NE(live.message().find("the first composition gave no picture within 12 s"), std::string::npos)
        << live.message();
    EXPECT_GE(std::chrono::steady_clock::now() - started, ScenePipeline::kFirstPictureLimit);
    pipeline.set_program("ffmpeg");
    ASSERT_TRUE(pipeline.abandon_stream());
    EXPECT_FALSE(pipeline.change_waiting());
    EXPECT_EQ(server.publish_count(name), 0u) << server.error_log();
  }
}

}  // namespace
}  // namespace orvex
