// The camera worker on real pictures: a camera fed by an ffmpeg child that
// encodes testsrc as MJPEG or YUYV, decoded by the worker and compared with
// ffmpeg's own RGBA rendering of the same frame.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "media/capture/camera_capture.hpp"
#include "platform/sys/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/one_camera_layer.hpp"
#include "support/support.hpp"

namespace orvex {
namespace {

using camera::CameraFormat;
using camera::NativeFrame;
using camera::PixelFormat;
using namespace std::chrono_literals;

constexpr std::uint32_t kW = 320, kH = 240;
const std::string kSource = "testsrc=size=320x240:rate=25";

std::vector<std::string> ffmpeg_args(PixelFormat format) {
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", kSource};
  if (format == PixelFormat::MJPEG)
    args.insert(args.end(), {"-c:v", "mjpeg", "-q:v", "2", "-pix_fmt", "yuvj420p", "-f", "mjpeg", "-"});
  else
    args.insert(args.end(), {"-pix_fmt", "yuyv422", "-f", "rawvideo", "-"});
  return args;
}

// The pid of the ffmpeg that feeds the camera, once it runs.
struct FeedPid {
  std::mutex mutex;
  std::optional<pid_t> pid;
  std::optional<pid_t> get() {
    std::lock_guard lock(mutex);
    return pid;
  }
};

// A camera whose stream is ffmpeg's standard output.
class FfmpegCamera final : public camera::Camera {
 public:
  FfmpegCamera(std::vector<CameraFormat> formats, std::shared_ptr<FeedPid> pid)
      : formats_(std::move(formats)), pid_(std::move(pid)) {}
  ~FfmpegCamera() override { (void)stop_stream(); }

  const std::vector<CameraFormat>& formats() const override { return formats_; }

  Result<void> start_stream(const CameraFormat& format) override {
    auto child = platform::sys::ChildProcess::start(
        "ffmpeg", ffmpeg_args(format.format),
        {platform::sys::Stdio::null, platform::sys::Stdio::pipe, platform::sys::Stdio::inherit});
    if (!child) return child.error();
    out_ = child->take_stdout();
    child_.emplace(std::move(*child));
    format_ = format;
    std::lock_guard lock(pid_->mutex);
    pid_->pid = child_->id();
    return success();
  }

  Result<NativeFrame> next_frame(std::chrono::milliseconds limit) override {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto frame = take_frame()) return NativeFrame{kW, kH, format_.format, std::move(*frame)};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return fail("the camera sent no frame in time");
      pollfd pfd{out_.get(), POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      std::uint8_t chunk[65536];
      ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
      if (n <= 0) return fail("the feed ended");
      buffer_.insert(buffer_.end(), chunk, chunk + n);
    }
  }

  Result<void> stop_stream() override {
    if (!child_) return success();
    ::kill(child_->id(), SIGCONT);
    (void)child_->kill();
    (void)child_->wait();
    child_.reset();
    return success();
  }

 private:
  // One whole frame off the front of the buffer, if there is one.
  std::optional<std::vector<std::uint8_t>> take_frame() {
    if (format_.format == PixelFormat::YUYV) {
      const std::size_t size = std::size_t{kW} * kH * 2;
      if (buffer_.size() < size) return std::nullopt;
      std::vector<std::uint8_t> frame(buffer_.begin(), buffer_.begin() + size);
      buffer_.erase(buffer_.begin(), buffer_.begin() + size);
      return frame;
    }
    // JPEG entropy data stuffs every 0xFF, so the first FF D9 ends the image.
    for (std::size_t i = 2; i + 1 < buffer_.size(); ++i) {
      if (buffer_[i] == 0xff && buffer_[i + 1] == 0xd9) {
        std::vector<std::uint8_t> frame(buffer_.begin(), buffer_.begin() + i + 2);
        buffer_.erase(buffer_.begin(), buffer_.begin() + i + 2);
        return frame;
      }
    }
    return std::nullopt;
  }

  std::vector<CameraFormat> formats_;
  std::shared_ptr<FeedPid> pid_;
  CameraFormat format_;
  std::optional<platform::sys::ChildProcess> child_;
  platform::sys::UniqueFd out_;
  std::vector<std::uint8_t> buffer_;
};

// A camera layer whose camera is fed by ffmpeg with `formats` on offer.
std::shared_ptr<test::OneCameraLayer> ffmpeg_layer(std::vector<CameraFormat> formats,
                                                   std::shared_ptr<FeedPid> pid = std::make_shared<FeedPid>()) {
  return std::make_shared<test::OneCameraLayer>("ffmpeg testsrc", "/dev/null", [formats, pid] {
    return std::unique_ptr<camera::Camera>(std::make_unique<FfmpegCamera>(formats, pid));
  });
}

// ffmpeg's RGBA of testsrc's first frame.
std::vector<std::uint8_t> reference_frame() {
  auto out = platform::sys::run_program(
      "ffmpeg", {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", kSource, "-frames:v", "1", "-pix_fmt",
                 "rgba", "-f", "rawvideo", "-"});
  EXPECT_TRUE(out && out->status.success());
  return out ? std::vector<std::uint8_t>(out->out.begin(), out->out.end()) : std::vector<std::uint8_t>{};
}

struct Difference {
  double mean = 0;      // per colour value
  std::size_t far = 0;  // pixels whose brightness is more than 24 apart
};
int brightness(const std::uint8_t* p) { return (77 * p[0] + 150 * p[1] + 29 * p[2]) >> 8; }
Difference compare(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  Difference d;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); i += 4) {
    for (int c = 0; c < 3; ++c) sum += std::abs(int{a[i + c]} - int{b[i + c]});
    if (std::abs(brightness(&a[i]) - brightness(&b[i])) > 24) ++d.far;
  }
  d.mean = sum / (static_cast<double>(a.size()) * 3 / 4);
  return d;
}

class CameraFeed : public ::testing::TestWithParam<PixelFormat> {
 protected:
  void SetUp() override {
    if (!test::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  }
};

// Both layouts at the same size and rate: the worker opens the one listed
// last, and its first frame matches testsrc's first frame.
TEST_P(CameraFeed, DecodesTestsrcIntoFramesOfTheRightSizeAndColours) {
  const PixelFormat wanted = GetParam();
  const PixelFormat other = wanted == PixelFormat::MJPEG ? PixelFormat::YUYV : PixelFormat::MJPEG;
  auto layer = ffmpeg_layer({{640, 480, 30, PixelFormat::GRAY}, {kW, kH, 25, other}, {kW, kH, 25, wanted}});
  test::LogCapture logs;
  auto handle = start_camera_worker(layer, 0u, std::make_pair(kW, kH));
  ASSERT_TRUE(handle) << handle.message();
  auto frames = handle->take_frame_receiver();
  auto first = frames->recv_timeout(15s);
  ASSERT_EQ(first.status, RecvStatus::value);
  const CaptureFrame& frame = *first.value;
  EXPECT_EQ(frame.width, kW);
  EXPECT_EQ(frame.height, kH);
  EXPECT_FALSE(frame.is_yuv);
  ASSERT_EQ(frame.data->size(), std::size_t{kW} * kH * 4);

  const auto reference = reference_frame();
  ASSERT_EQ(reference.size(), frame.data->size());
  const Difference d = compare(*frame.data, reference);
  EXPECT_LT(d.mean, 4.0) << "mean difference per colour value";
  EXPECT_LT(d.far, reference.size() / 4 / 100) << "pixels far off";
  // testsrc's top-left colour bar is opaque and bright in every frame.
  for (int c = 0; c < 3; ++c) EXPECT_NEAR((*frame.data)[c], reference[c], 12);
  EXPECT_EQ((*frame.data)[3], 255);

  // More frames follow at the feed's rate.
  EXPECT_EQ(frames->recv_timeout(5s).status, RecvStatus::value);
  handle->stop();
  EXPECT_TRUE(logs.matching("Camera frame decode failed").empty());
  EXPECT_EQ(logs.matching("Camera stream opened for Index(0)").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Layouts, CameraFeed, ::testing::Values(PixelFormat::MJPEG, PixelFormat::YUYV),
                         [](const auto& info) { return std::string(camera::pixel_format_name(info.param)); });

// A feed that stops sending (its ffmpeg halted): the stop returns within one
// frame request's time limit.
TEST(CameraFeedStall, AStalledCameraStopsWithinOneRequestLimit) {
  if (!test::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  auto feed = std::make_shared<FeedPid>();
  auto layer = ffmpeg_layer({{kW, kH, 25, PixelFormat::YUYV}}, feed);
  auto handle = start_camera_worker(layer, 0u, std::nullopt);
  ASSERT_TRUE(handle);
  auto frames = handle->take_frame_receiver();
  ASSERT_EQ(frames->recv_timeout(15s).status, RecvStatus::value);
  auto pid = feed->get();
  ASSERT_TRUE(pid);
  ASSERT_EQ(::kill(*pid, SIGSTOP), 0);
  std::this_thread::sleep_for(1200ms);  // well past one request limit: the worker is waiting on a silent camera
  const auto before = std::chrono::steady_clock::now();
  handle->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms + 15ms + 1s);
}

}  // namespace
}  // namespace orvex
