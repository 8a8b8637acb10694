// The pipeline with a real ffmpeg: preview-only and live to a local RTMP
// server, with capture sources fed by test threads.
#include "media/pipeline/scene_pipeline.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "platform/sys/loopback_tcp.hpp"
#include "base/named_thread.hpp"
#include "support/preview_picture.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/rtmp_server.hpp"
#include "support/support.hpp"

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

// The kernel releases the starter before the new program is in place: until
// then the child's command line is empty or still the test's own, so wait
// for the one that starts with ffmpeg.
std::string cmdline_of(pid_t pid) {
  std::string raw;
  eventually([&] {
    raw = test::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    return raw.rfind("ffmpeg", 0) == 0;
  }, 5s);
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

class ScenePipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::sys::ignore_broken_pipe_signal();
    if (!test::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  }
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

TEST_F(ScenePipelineTest, AnImagePathIsOnlyEverOpenedAsALocalFile) {
  // A listener standing in for a web server the path points at.
  auto listener = platform::sys::LoopbackListener::open();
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

TEST_F(ScenePipelineTest, LiveStreamReachesTheRtmpServerAsH264AndAac) {
  test::RtmpServer server;
  if (!server.running()) GTEST_SKIP() << "nginx with the rtmp module is not available";
  if (!test::have_program("ffprobe")) GTEST_SKIP() << "ffprobe not installed";
  LogCapture logs;
  const std::string key = "orvex_secret_key_77";

  SyntheticCapture capture(320, 180, {0, 200, 0});
  ScenePipeline pipeline(output_of(640, 360, 30), "libx264");
  pipeline.attach_frame_receiver("cam", capture.take());
  ASSERT_TRUE(pipeline.set_sources({capture_source("cam", {0, 0, 1, 1, 0, 1})}));

  auto [tx, rx] = make_preview_channel();
  ASSERT_TRUE(pipeline.start_preview(tx));
  RtmpTarget target{"local", server.live_url() + "/", "  " + key + " ", std::nullopt};
  auto started = pipeline.start_stream(target, output_of(640, 360, 30), std::nullopt);
  ASSERT_TRUE(started) << started.message();
  ASSERT_TRUE(pipeline.live());
  ASSERT_EQ(pipeline.feeders().size(), 1u);
  EXPECT_NE(cmdline_of(*pipeline.child_pid()).find(" -f flv " + server.live_url() + "/" + key + " "),
            std::string::npos)
      << cmdline_of(*pipeline.child_pid());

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
  EXPECT_NE(cmd.find(" -f null - "), std::string::npos) << cmd;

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

TEST_F(ScenePipelineTest, RebuildsKeepEveryCaptureFedAndLeaveNoThreadOrSocketBehind) {
  SyntheticCapture left(320, 180, {255, 0, 0});
  SyntheticCapture right(160, 90, {0, 0, 255});
  const std::size_t fds_before = open_fds();
  const std::size_t threads_before = thread_names().size();
  // The threads of one preview run: a feeder per capture, the preview and log readers.
  auto expect_one_run = [&](int round) {
    EXPECT_EQ(thread_names().size(), threads_before + 4) << "round " << round << ::testing::PrintToString(thread_names());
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
      // ffmpeg composes only when every input delivers: both halves in colour
      // means both sources are fed.
      auto img = fresh_image(rx);
      ASSERT_TRUE(img) << "round " << round;
      auto pic = decode_jpeg(*img);
      ASSERT_EQ(pic.width, 480);
      EXPECT_TRUE(near(pic.at(120, 135), {255, 0, 0})) << "round " << round;
      EXPECT_TRUE(near(pic.at(360, 135), {0, 0, 255})) << "round " << round;
      for (const auto& [id, feeder] : pipeline.feeders())
        EXPECT_EQ(threads_named(os_thread_name("orvex-pipe-" + std::to_string(feeder.port))), 1) << id;
      // Every run, once ffmpeg has connected, holds the same descriptors: none
      // of an earlier run is left.
      const std::size_t fds_now = open_fds();
      if (!fds_of_a_run) fds_of_a_run = fds_now;
      EXPECT_EQ(fds_now, *fds_of_a_run) << "round " << round;
    }
    pipeline.stop_preview();
    // Right after the stop: nothing of the run is left.
    EXPECT_EQ(thread_names().size(), threads_before) << ::testing::PrintToString(thread_names());
    EXPECT_EQ(open_fds(), fds_before);
  }
  EXPECT_EQ(thread_names().size(), threads_before) << ::testing::PrintToString(thread_names());
  EXPECT_EQ(open_fds(), fds_before);
}

TEST_F(ScenePipelineTest, AnAddressThatLooksLikeAnOptionNeverReachesFfmpeg) {
  ScenePipeline pipeline(output_of(320, 180, 30), "libx264");
  RtmpTarget target{"bad", "-y", "/tmp/overwritten.flv", std::nullopt};
  auto started = pipeline.start_stream(target, output_of(320, 180, 30), std::nullopt);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.message(), "RTMP URL must start with rtmp:// or rtmps://");
  EXPECT_FALSE(pipeline.running());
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

}  // namespace
}  // namespace orvex
