// The camera worker over a scripted camera: which camera and format it asks
// for, what it makes of each native layout, how it reports failures and how
// it stops.
#include "media/capture/camera_capture.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <array>
#include <deque>
#include <mutex>
#include <thread>

#include "media/capture/camera_convert.hpp"
#include "media/pipeline/frame_feeder.hpp"
#include "support/log_capture.hpp"
#include "support/one_camera_layer.hpp"

namespace orvex {
namespace {

using camera::CameraFormat;
using camera::NativeFrame;
using camera::PixelFormat;
using namespace std::chrono_literals;

// What the scripted camera does; shared between the test and the camera.
struct Script {
  // The script is shared between the test and the calls the worker makes on the camera, so the
  // counters, the frame queue and the present flag are used under this mutex while a worker may be
  // running.
  std::mutex mutex;
  // formats() hands this list out by reference without taking the mutex, so a test has to fill it
  // before it starts a worker and leave it alone while one runs.
  std::vector<CameraFormat> formats;
  std::deque<NativeFrame> frames;  // handed out in order; then nothing comes any more
  std::optional<std::string> start_error;
  std::optional<CameraFormat> started;
  // One entry per next_frame call, including the calls that end in a timeout, so the length also
  // tells how often the worker asked.
  std::vector<std::chrono::milliseconds> limits;
  int stops = 0;
  int opens = 0;
  bool present = true;  // false: unplugged, not listed, sends nothing
};

class ScriptedCamera final : public camera::Camera {
 public:
  explicit ScriptedCamera(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  const std::vector<CameraFormat>& formats() const override { return s_->formats; }
  Result<void> start_stream(const CameraFormat& format) override {
    std::lock_guard lock(s_->mutex);
    // A refused start leaves `started` untouched, so it holds a value only after a stream has
    // really begun.
    if (s_->start_error) return fail(*s_->start_error);
    s_->started = format;
    return success();
  }
  Result<NativeFrame> next_frame(std::chrono::milliseconds limit) override {
    {
      // The lock lives only in this inner block. Were it held through the sleep below, a test
      // could not queue a frame or unplug the camera while the worker waits, and the layer's
      // callbacks would block as well.
      std::lock_guard lock(s_->mutex);
      s_->limits.push_back(limit);
      if (s_->present && !s_->frames.empty()) {
        NativeFrame f = std::move(s_->frames.front());
        s_->frames.pop_front();
        return f;
      }
    }
    // The wait always lasts the full limit: a frame queued during the sleep is not noticed until
    // the next call, so it can arrive up to one limit late.
    std::this_thread::sleep_for(limit);  // a camera that has stopped sending
    return fail("the camera sent no frame in time");
  }
  Result<void> stop_stream() override {
    std::lock_guard lock(s_->mutex);
    ++s_->stops;
    return success();
  }

 private:
  std::shared_ptr<Script> s_;
};

// The scripted camera's layer: listed while the script says it is plugged in.
std::shared_ptr<test::OneCameraLayer> scripted_layer(std::shared_ptr<Script> s) {
  // Both callbacks hold the shared_ptr by value, so the script outlives the test's own use of it
  // for as long as the layer exists. Each opening makes a new camera over the same script, which
  // is how queued frames and counters carry over from one opening to the next.
  return std::make_shared<test::OneCameraLayer>(
      "Desk \"Cam\"", "/dev/video0",
      [s]() -> std::unique_ptr<camera::Camera> {
        std::lock_guard lock(s->mutex);
        ++s->opens;
        // Made while the mutex is held, which works because the ScriptedCamera constructor does
        // not lock; std::mutex cannot be taken twice by one thread.
        return std::make_unique<ScriptedCamera>(s);
      },
      [s] {
        std::lock_guard lock(s->mutex);
        return s->present;
      });
}

// The byte count is deliberately not checked against the size: the refusal and failure tests pass
// buffers that are too short, too long or not a whole number of pixel pairs.
NativeFrame yuyv_frame(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> bytes) {
  return NativeFrame{w, h, PixelFormat::YUYV, std::move(bytes)};
}

// A solid-colour JPEG made with libjpeg-turbo.
std::vector<std::uint8_t> jpeg_of(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
  for (std::size_t i = 0; i < rgb.size(); i += 3) rgb[i] = r, rgb[i + 1] = g, rgb[i + 2] = b;
  tjhandle tj = tjInitCompress();
  // A null buffer with size 0 makes tjCompress2 allocate the output itself, so it has to be copied
  // out and then released with tjFree, not with delete or free.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // The 0 after the width is the row pitch and means tightly packed rows of w * 3 bytes, which is
  // how `rgb` is laid out.
  EXPECT_EQ(tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_420, 95, 0), 0);
  std::vector<std::uint8_t> jpeg(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

// Compares every pixel with one colour, allowing 3 either way per channel because JPEG and scaling
// round; alpha must be exactly 255. The ASSERT macros return from this helper only, so the calling
// test goes on after a mismatch.
void expect_near_colour(const std::vector<std::uint8_t>& rgba, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  // Without this an empty buffer would pass, since the loop would not run at all.
  ASSERT_GE(rgba.size(), 4u);
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    ASSERT_NEAR(rgba[i], r, 3) << "pixel " << i / 4;
    ASSERT_NEAR(rgba[i + 1], g, 3) << "pixel " << i / 4;
    ASSERT_NEAR(rgba[i + 2], b, 3) << "pixel " << i / 4;
    ASSERT_EQ(rgba[i + 3], 255);
  }
}

TEST(CameraReferenceText, IndexOrEscapedName) {
  // The 0u and the std::string pick the two kinds of reference. In the second check the inner
  // quotes and the backslash each gain a backslash, and the whole name is put in quotes.
  EXPECT_EQ(describe_camera_reference(0u), "Index(0)");
  EXPECT_EQ(describe_camera_reference(std::string(R"(a "b" \c)")), R"(String("a \"b\" \\c"))");
}

TEST(CameraFormatChoice, FollowsTheRequest) {
  using P = PixelFormat;
  struct Case {
    const char* what;
    std::vector<CameraFormat> formats;
    CaptureSizeHint hint;
    std::optional<CameraFormat> expected;
  };
  // Some distances worked out: against 1920x1080, both 1600x900 and 2240x1260 are off by 320 in
  // width and 180 in height, so the tie goes to the larger. 1280x720 is off by 640 and 360,
  // 3840x2160 by 1920 and 1080, so the smaller one wins there. Without a hint, 1920x1080 and
  // 1080x1920 have equally many pixels, and the wider wins although the other runs at 60.
  const Case cases[] = {
      {"the hinted size, highest rate",
       {{1280, 720, 30, P::MJPEG}, {1920, 1080, 30, P::MJPEG}, {1280, 720, 60, P::YUYV}, {640, 480, 90, P::MJPEG}},
       std::make_pair(1280u, 720u),
       CameraFormat{1280, 720, 60, P::YUYV}},
      {"equal rates: the one listed last",
       {{1280, 720, 30, P::MJPEG}, {1280, 720, 30, P::YUYV}},
       std::make_pair(1280u, 720u),
       CameraFormat{1280, 720, 30, P::YUYV}},
      {"equal rates the other way round",
       {{1280, 720, 30, P::YUYV}, {1280, 720, 30, P::MJPEG}},
       std::make_pair(1280u, 720u),
       CameraFormat{1280, 720, 30, P::MJPEG}},
      {"the hinted size takes any layout", {{640, 480, 30, P::GRAY}}, std::make_pair(640u, 480u),
       CameraFormat{640, 480, 30, P::GRAY}},
      {"the hinted size in a readable layout before GRAY",
       {{640, 480, 60, P::GRAY}, {640, 480, 15, P::YUYV}}, std::make_pair(640u, 480u),
       CameraFormat{640, 480, 15, P::YUYV}},
      {"a 720p camera in a 1080p studio: the closest size", {{1280, 720, 30, P::MJPEG}}, std::make_pair(1920u, 1080u),
       CameraFormat{1280, 720, 30, P::MJPEG}},
      {"closest size first, then rate",
       {{640, 480, 60, P::MJPEG}, {1280, 720, 15, P::YUYV}, {1280, 720, 30, P::MJPEG}, {3840, 2160, 30, P::MJPEG}},
       std::make_pair(1920u, 1080u), CameraFormat{1280, 720, 30, P::MJPEG}},
      {"as close above and below: the larger",
       {{1600, 900, 30, P::MJPEG}, {2240, 1260, 30, P::MJPEG}}, std::make_pair(1920u, 1080u),
       CameraFormat{2240, 1260, 30, P::MJPEG}},
      {"not closer in GRAY", {{1280, 720, 30, P::GRAY}, {640, 360, 30, P::YUYV}}, std::make_pair(1920u, 1080u),
       CameraFormat{640, 360, 30, P::YUYV}},
      {"only GRAY at another size: nothing", {{1280, 720, 30, P::GRAY}}, std::make_pair(1920u, 1080u), std::nullopt},
      {"no hint: the largest size, wider first",
       {{1280, 720, 30, P::MJPEG}, {1920, 1080, 15, P::YUYV}, {1920, 1080, 30, P::NV12}, {1080, 1920, 60, P::MJPEG}},
       std::nullopt,
       CameraFormat{1920, 1080, 30, P::NV12}},
      {"no hint: the largest size in a readable layout",
       {{640, 480, 30, P::MJPEG}, {1280, 720, 30, P::GRAY}}, std::nullopt, CameraFormat{640, 480, 30, P::MJPEG}},
      {"a hint with a zero is no hint",
       {{640, 480, 30, P::MJPEG}, {1280, 720, 30, P::RAWBGR}}, std::make_pair(0u, 720u),
       CameraFormat{1280, 720, 30, P::RAWBGR}},
      {"nothing listed", {}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(choose_camera_format(c.formats, camera_format_request(c.hint)), c.expected) << c.what;
}

TEST(CameraConversion, EachLayoutToRgba) {
  struct Case {
    const char* what;
    NativeFrame frame;
    std::vector<std::uint8_t> expected;
  };
  // YUYV bytes run Y0 U Y1 V, so two pixels share one colour pair: {81, 90, 81, 240} is two pixels
  // with Y 81, U 90, V 240. In the NV12 case four Y bytes come first, and the single pair 90, 240
  // serves all four pixels. RAWRGB needs 3 bytes here and gets 4, so the 9 must not show up.
  const Case cases[] = {
      {"YUYV black and white", yuyv_frame(2, 1, {16, 128, 235, 128}), {0, 0, 0, 255, 255, 255, 255, 255}},
      {"YUYV red", yuyv_frame(2, 1, {81, 90, 81, 240}), {255, 0, 0, 255, 255, 0, 0, 255}},
      {"YUYV longer than the picture is cut", yuyv_frame(2, 1, {81, 90, 81, 240, 16, 128, 16, 128}),
       {255, 0, 0, 255, 255, 0, 0, 255}},
      {"NV12 2x2 red", {2, 2, PixelFormat::NV12, {81, 81, 81, 81, 90, 240}}, std::vector<std::uint8_t>{
           255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255}},
      {"GRAY", {2, 1, PixelFormat::GRAY, {7, 200}}, {7, 7, 7, 255, 200, 200, 200, 255}},
      {"RAWRGB, a trailing part ignored", {1, 1, PixelFormat::RAWRGB, {1, 2, 3, 9}}, {1, 2, 3, 255}},
      {"RAWBGR", {1, 1, PixelFormat::RAWBGR, {1, 2, 3}}, {3, 2, 1, 255}},
  };
  for (const Case& c : cases) {
    auto rgba = camera_frame_to_rgba(c.frame);
    ASSERT_TRUE(rgba) << c.what << ": " << rgba.message();
    EXPECT_EQ(*rgba, c.expected) << c.what;
  }
}

// Every Y, U and V value through the wide path and the narrow tail alike,
// against the BT.601 fixed-point formula written out.
TEST(CameraConversion, YuvFollowsTheFixedPointFormulaForEveryValue) {
  auto clamp = [](int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); };
  // Red as an example, Y 81, U 90, V 240: c = 65, d = -38, e = 112. R is (19370 + 45808 + 128) >>
  // 8 = 255, G is (19370 + 3800 - 23296 + 128) >> 8 = 0, and B is -110 >> 8 = -1, which the clamp
  // lifts to 0.
  auto expected_pixel = [&](int y, int u, int v) {
    const int c = y - 16, d = u - 128, e = v - 128;
    return std::array<std::uint8_t, 4>{clamp((298 * c + 409 * e + 128) >> 8),
                                       clamp((298 * c - 100 * d - 208 * e + 128) >> 8),
                                       clamp((298 * c + 516 * d + 128) >> 8), 255};
  };
  // 18 pixels a row: two wide steps of eight and a tail of two.
  constexpr std::uint32_t kWidth = 18, kHeight = 2;
  for (int u = 0; u < 256; u += 3) {
    NativeFrame yuyv{kWidth, kHeight, PixelFormat::YUYV, {}};
    // 18 * 2 * 3 / 2 = 54 bytes: 36 of Y, then one row of 18 bytes holding nine U V pairs.
    NativeFrame nv12{kWidth, kHeight, PixelFormat::NV12, std::vector<std::uint8_t>(kWidth * kHeight * 3 / 2)};
    std::vector<std::array<std::uint8_t, 4>> want;
    for (std::uint32_t row = 0; row < kHeight; ++row)
      for (std::uint32_t x = 0; x < kWidth; x += 2) {
        // Spreads brightness over the positions so that a pixel written to the wrong place shows
        // up. With u = 0, row 1 and x = 2 this gives y0 = 61, then y1 = 162 and v = 25.
        const int y0 = (u * 7 + static_cast<int>(x) * 29 + static_cast<int>(row) * 3) % 256;
        const int y1 = (y0 + 101) % 256;
        // Must not depend on the row. NV12 stores one colour row for both picture rows, so a v
        // that changed with the row could be expressed in YUYV but not in NV12, and the two frames
        // could no longer share `want`.
        const int v = (255 - u + static_cast<int>(x) * 13) % 256;
        yuyv.bytes.insert(yuyv.bytes.end(), {std::uint8_t(y0), std::uint8_t(u), std::uint8_t(y1), std::uint8_t(v)});
        want.push_back(expected_pixel(y0, u, v));
        want.push_back(expected_pixel(y1, u, v));
        nv12.bytes[row * kWidth + x] = std::uint8_t(y0);
        nv12.bytes[row * kWidth + x + 1] = std::uint8_t(y1);
        // The colour row is shared by both picture rows, so it is written once, right after the 36
        // Y bytes, with U and V alternating.
        if (row == 0) {
          nv12.bytes[kWidth * kHeight + x] = std::uint8_t(u);
          nv12.bytes[kWidth * kHeight + x + 1] = std::uint8_t(v);
        }
      }
    for (const NativeFrame* frame : {&yuyv, &nv12}) {
      auto rgba = camera_frame_to_rgba(*frame);
      ASSERT_TRUE(rgba) << rgba.message();
      // Checked before the comparison because std::equal reads four bytes at i * 4 and would run
      // past the end of a shorter result.
      ASSERT_EQ(rgba->size(), want.size() * 4);
      for (std::size_t i = 0; i < want.size(); ++i)
        ASSERT_TRUE(std::equal(want[i].begin(), want[i].end(), rgba->begin() + static_cast<long>(i * 4)))
            << camera::pixel_format_name(frame->format) << " u " << u << " pixel " << i;
    }
  }
}

TEST(CameraConversion, BuffersThatCannotHoldThePictureAreRefused) {
  struct Case {
    const char* what;
    NativeFrame frame;
    const char* message;
  };
  // Each buffer breaks one rule. 7 bytes are enough for a 2x1 YUYV picture but are no multiple of
  // 4; 8 bytes are a multiple but 4x2 needs 16. The 3x2 NV12 buffer has the 9 bytes its size works
  // out to, so only the odd width is at fault; 4x2 needs 12 and gets 11. GRAY gets 3 of 4 bytes
  // and RAWRGB 5 of 6.
  const Case cases[] = {
      {"YUYV of 7 bytes", yuyv_frame(2, 1, std::vector<std::uint8_t>(7)),
       "Could not process frame YUYV to RGBA: Assertion failure, the YUV stream isn't 4:2:2! (wrong number of bytes)"},
      {"YUYV short of the size", yuyv_frame(4, 2, std::vector<std::uint8_t>(8)),
       "Could not process frame YUYV to RGBA: Failed to create buffer"},
      {"NV12 of odd width", {3, 2, PixelFormat::NV12, std::vector<std::uint8_t>(9)},
       "Could not process frame NV12 to RGBA: bad resolution"},
      {"NV12 of width 0", {0, 2, PixelFormat::NV12, {}}, "Could not process frame NV12 to RGBA: bad resolution"},
      {"NV12 one byte short", {4, 2, PixelFormat::NV12, std::vector<std::uint8_t>(11)},
       "Could not process frame NV12 to RGBA: bad input buffer size"},
      // 65536 x 65536 x 3 / 2 is 0 in 32 bits: an empty buffer must not pass for it.
      {"NV12 of a huge size with an empty buffer", {65536, 65536, PixelFormat::NV12, {}},
       "Could not process frame NV12 to RGBA: bad input buffer size"},
      {"GRAY short", {2, 2, PixelFormat::GRAY, {1, 2, 3}},
       "Could not process frame GRAY to RGBA: Failed to create buffer"},
      {"RAWRGB short", {2, 1, PixelFormat::RAWRGB, {1, 2, 3, 4, 5}},
       "Could not process frame RAWRGB to RGBA: Failed to create buffer"},
      {"empty MJPEG", {2, 2, PixelFormat::MJPEG, {}}, "Could not process frame MJPEG to RGBA: empty frame"},
  };
  for (const Case& c : cases) EXPECT_EQ(camera_frame_to_rgba(c.frame).message(), c.message) << c.what;
}

TEST(CameraConversion, MjpegDecodesCutsAndRefuses) {
  const auto jpeg = jpeg_of(32, 16, 200, 40, 40);
  auto whole = camera_frame_to_rgba({32, 16, PixelFormat::MJPEG, jpeg});
  ASSERT_TRUE(whole) << whole.message();
  ASSERT_EQ(whole->size(), 32u * 16 * 4);
  expect_near_colour(*whole, 200, 40, 40);

  // Cut short inside the image data: still a whole picture.
  std::size_t sos = 0;
  // FF DA is the marker that starts the image data. Inside that data an FF byte is followed by a
  // stuffed 00 or a restart marker, so the scan does not take picture bytes for it.
  for (std::size_t i = 0; i + 1 < jpeg.size(); ++i)
    if (jpeg[i] == 0xff && jpeg[i + 1] == 0xda) sos = i;
  ASSERT_GT(sos, 0u);
  // Keeps all headers, then half of what follows the marker plus 8 bytes, so the decoder knows the
  // size and the tables but runs out of picture data.
  std::vector<std::uint8_t> cut(jpeg.begin(), jpeg.begin() + static_cast<long>(sos + (jpeg.size() - sos) / 2 + 8));
  auto completed = camera_frame_to_rgba({32, 16, PixelFormat::MJPEG, cut});
  ASSERT_TRUE(completed) << completed.message();
  EXPECT_EQ(completed->size(), 32u * 16 * 4);

  // Cut before the image data, and bytes that are no JPEG at all.
  std::vector<std::uint8_t> header_only(jpeg.begin(), jpeg.begin() + 2);
  // The two bytes left are only the start-of-image marker, so there is no size or table to decode
  // with.
  EXPECT_FALSE(camera_frame_to_rgba({32, 16, PixelFormat::MJPEG, header_only}));
  auto garbage = camera_frame_to_rgba({32, 16, PixelFormat::MJPEG, std::vector<std::uint8_t>(64, 0x55)});
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.message().starts_with("Could not process frame MJPEG to RGBA: ")) << garbage.message();

  // A picture smaller than the camera says fails; a larger one is cut to the
  // reported size, in rows of the reported width.
  EXPECT_EQ(camera_frame_to_rgba({64, 16, PixelFormat::MJPEG, jpeg}).message(),
            "Could not process frame MJPEG to RGBA: Failed to create buffer");
  auto larger = decode_jpeg_rgba(jpeg);
  ASSERT_TRUE(larger);
  auto cut_to = camera_frame_to_rgba({8, 4, PixelFormat::MJPEG, jpeg});
  ASSERT_TRUE(cut_to) << cut_to.message();
  ASSERT_EQ(cut_to->size(), 8u * 4 * 4);
  // A row is 8 * 4 = 32 bytes in the cut picture and 32 * 4 = 128 in the full one. Row 3 therefore
  // compares bytes 96 to 127 with bytes 384 to 415; a converter that merely shortened the buffer
  // would fail from row 1 on.
  for (std::size_t y = 0; y < 4; ++y)
    EXPECT_TRUE(std::equal(cut_to->begin() + y * 32, cut_to->begin() + y * 32 + 32, larger->rgba.begin() + y * 128));
}

class CameraWorkerTest : public ::testing::Test {
 protected:
  // Has to be declared before `layer`, whose initialiser uses it; members are initialised in
  // declaration order.
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<test::OneCameraLayer> layer = scripted_layer(script);

  // For tests that expect the start to succeed: the result is unwrapped even after a failed check.
  // Tests that want the error call start_camera_worker themselves.
  CaptureHandle start(CaptureSizeHint hint = std::nullopt, CameraReference ref = 0u) {
    auto handle = start_camera_worker(layer, std::move(ref), hint, timing);
    EXPECT_TRUE(handle) << handle.message();
    return std::move(*handle);
  }
  // Short times keep the tests quick: 100 ms is the limit each frame request gets, 15 ms the pause
  // after it, and 600 ms the silence after which a running camera counts as gone.
  CameraWorkerTiming timing{100ms, 15ms, 600ms, 300ms};
};

TEST_F(CameraWorkerTest, DecodeFailuresAreLoggedAtTheFirstAndEverySixtiethInARow) {
  test::LogCapture logs;
  script->formats = {{2, 1, 30, PixelFormat::YUYV}};
  // 7 bytes are no multiple of 4, so each of these 130 frames fails to convert. In a row they
  // reach the log at failures 1, 60 and 120.
  for (int i = 0; i < 130; ++i) script->frames.push_back(yuyv_frame(2, 1, std::vector<std::uint8_t>(7)));
  script->frames.push_back(yuyv_frame(2, 1, {81, 90, 81, 240}));
  script->frames.push_back(yuyv_frame(2, 1, std::vector<std::uint8_t>(7)));
  CaptureHandle handle = start();
  auto frames = handle.take_frame_receiver();
  ASSERT_TRUE(frames);
  // Frames that fail to decode are not sent, so the first thing to come out of the channel is the
  // good frame, the 131st.
  auto got = frames->recv_timeout(10s);
  ASSERT_EQ(got.status, RecvStatus::value);
  EXPECT_EQ(got.value->width, 2u);
  EXPECT_EQ(got.value->height, 1u);
  EXPECT_FALSE(got.value->is_yuv);
  EXPECT_EQ(*got.value->data, (std::vector<std::uint8_t>{255, 0, 0, 255, 255, 0, 0, 255}));
  // The failure after the good frame counts from 1 again.
  auto failures = [&] { return logs.matching("Camera frame decode failed (").size(); };
  // The last bad frame is handled after the good one has been received, so its log line is waited
  // for, up to 500 * 10 ms = 5 s. Stopping at once could end the worker before it gets there.
  ASSERT_TRUE([&] {
    for (int i = 0; i < 500 && failures() < 4; ++i) std::this_thread::sleep_for(10ms);
    return failures() == 4;
  }());
  handle.stop();
  const auto lines = logs.matching("Camera frame decode failed (");
  ASSERT_EQ(lines.size(), 4u);
  for (const char* count : {"(1 consecutive)", "(60 consecutive)", "(120 consecutive)"})
    EXPECT_FALSE(logs.matching(count).empty()) << count;
  // The opening bracket in the pattern keeps counts that merely end in 1 from matching. Two lines
  // are expected: the very first failure and the one after the good frame.
  EXPECT_EQ(logs.matching("(1 consecutive)").size(), 2u);
  EXPECT_NE(lines[0].find("Camera frame decode failed (1 consecutive): Could not process frame YUYV to RGBA: "
                          "Assertion failure, the YUV stream isn't 4:2:2! (wrong number of bytes). Native format may "
                          "be unsupported — try a different camera resolution."),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(logs.matching("Camera stream opened for Index(0)").size(), 1u);
  EXPECT_EQ(script->stops, 1);
}

TEST_F(CameraWorkerTest, ACameraThatStopsSendingNeitherLogsNorHoldsUpTheStop) {
  test::LogCapture logs;
  script->formats = {{2, 1, 30, PixelFormat::YUYV}};
  CaptureHandle handle = start();
  auto frames = handle.take_frame_receiver();
  // Long enough for at least two requests of 100 ms plus the 15 ms pause, yet below the 600 ms
  // after which the camera would be closed and opened again, which would spoil the count of one
  // stop.
  std::this_thread::sleep_for(350ms);
  const auto before = std::chrono::steady_clock::now();
  handle.stop();
  // One frame request and its pause at most, with room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 100ms + 15ms + 1s);
  std::lock_guard lock(script->mutex);
  EXPECT_GE(script->limits.size(), 2u);
  for (auto limit : script->limits) EXPECT_EQ(limit, 100ms);
  EXPECT_TRUE(logs.matching("Camera frame decode failed").empty());
  EXPECT_EQ(script->stops, 1);
}

// A camera that cannot open is the start's answer, with the places to check on Linux.
TEST_F(CameraWorkerTest, ACameraThatCannotOpenOrStreamIsTheStartsError) {
  test::LogCapture logs;
  // GRAY is accepted only at exactly the hinted size, so asking for 1920x1080 leaves no format to
  // open.
  script->formats = {{1280, 720, 30, PixelFormat::GRAY}};
  const std::string hint = " — check that /dev/video0 exists and that this user is in its group";
  // Returns the error text, or an empty string if the worker starts after all, so that the text
  // checks below fail too instead of reading a message that is not there.
  auto start_error = [&](CaptureSizeHint size, CameraReference ref) {
    auto handle = start_camera_worker(layer, std::move(ref), size, timing);
    EXPECT_FALSE(handle);
    return handle ? std::string() : handle.message();
  };
  const std::string no_mode = start_error(std::make_pair(1920u, 1080u), 0u);
  EXPECT_TRUE(no_mode.starts_with("Camera::new failed for Index(0): the camera offers no format in a layout that can "
                                  "be read" + hint))
      << no_mode;
  EXPECT_NE(no_mode.find("v4l2-ctl -d /dev/video0 --list-formats-ext"), std::string::npos) << no_mode;
  // The name is looked up before any format matters, so this fails differently from the case
  // above. With no device found there is no path to name, and the advice is to list the devices.
  EXPECT_EQ(start_error(std::nullopt, std::string("Back")),
            R"(Camera::new failed for String("Back"): no camera named "Back" — check that the camera is plugged in )"
            "and listed by v4l2-ctl --list-devices (its /dev/video* node)");
  // A usable format gets the start past the choice of format, so that the error now comes from
  // start_stream.
  script->formats = {{1280, 720, 30, PixelFormat::MJPEG}};
  script->start_error = "device busy";
  EXPECT_TRUE(start_error(std::nullopt, std::string("Desk \"Cam\"")).starts_with("camera.open_stream failed: device busy" + hint));
  EXPECT_TRUE(logs.matching("Camera stream opened").empty());
  EXPECT_TRUE(logs.matching("macOS").empty());
}

// A 1280x720 MJPEG-only camera in a 1920x1080 studio opens at 1280x720; its
// frames reach the feeder, which scales them to the source's place.
TEST_F(CameraWorkerTest, A720pCameraInA1080pStudioDeliversFramesTheFeederScales) {
  script->formats = {{1280, 720, 30, PixelFormat::MJPEG}};
  for (int i = 0; i < 3; ++i) script->frames.push_back({1280, 720, PixelFormat::MJPEG, jpeg_of(1280, 720, 0, 0, 255)});
  CaptureHandle handle = start(std::make_pair(1920u, 1080u));
  auto frames = handle.take_frame_receiver();
  auto got = frames->recv_timeout(10s);
  // Stopped before the checks, so that `started` can be read below without the lock and a failed
  // ASSERT does not leave the worker running.
  handle.stop();
  ASSERT_EQ(got.status, RecvStatus::value);
  EXPECT_EQ(script->started, (CameraFormat{1280, 720, 30, PixelFormat::MJPEG}));
  EXPECT_EQ(got.value->width, 1280u);
  FeederFrames feeder(1920, 1080);
  auto scaled = feeder.prepare(*got.value);
  ASSERT_TRUE(scaled);
  ASSERT_EQ(scaled->size(), 1920u * 1080 * 4);
  // Both sizes are 16:9 and the scale is exactly 1.5, so the picture fills the whole output and
  // every pixel must be blue, with no bars at the edges.
  expect_near_colour(std::vector<std::uint8_t>(scaled->begin(), scaled->end()), 0, 0, 255);
}

// A camera slow to send its first frame (longer than a running camera may
// stay quiet) is waited for, not closed and opened again.
TEST_F(CameraWorkerTest, ACameraSlowToStartIsWaitedForOnce) {
  test::LogCapture logs;
  script->formats = {{2, 1, 30, PixelFormat::YUYV}};
  CaptureHandle handle = start();
  auto frames = handle.take_frame_receiver();
  // 1200 ms of silence, twice what a camera that has already sent a frame is allowed.
  std::this_thread::sleep_for(timing.gone_after * 2);
  {
    std::lock_guard lock(script->mutex);
    script->frames.push_back(yuyv_frame(2, 1, {81, 90, 81, 240}));
  }
  auto got = frames->recv_timeout(10s);
  handle.stop();
  ASSERT_EQ(got.status, RecvStatus::value);
  EXPECT_EQ(script->opens, 1);
  EXPECT_TRUE(logs.matching("opening it again").empty());
}

// A camera that vanishes (sends nothing, is no longer listed) is opened
// again once it is back, and its frames come on the same channel.
TEST_F(CameraWorkerTest, ACameraThatVanishesAndComesBackDeliversAgain) {
  test::LogCapture logs;
  script->formats = {{2, 1, 30, PixelFormat::YUYV}};
  script->frames.push_back(yuyv_frame(2, 1, {81, 90, 81, 240}));
  CaptureHandle handle = start();
  auto frames = handle.take_frame_receiver();
  // This first frame has to arrive before the camera is unplugged: until then the worker treats it
  // as slow to start and waits, as the test above shows.
  ASSERT_EQ(frames->recv_timeout(10s).status, RecvStatus::value);
  {
    std::lock_guard lock(script->mutex);
    // One flag does both halves of vanishing: next_frame stops handing out frames, and the layer's
    // callback reports the camera as not present.
    script->present = false;
  }
  // Nothing for longer than the camera is given before it counts as gone.
  EXPECT_EQ(frames->recv_timeout(1500ms).status, RecvStatus::timeout);
  // Waits up to 5 s for the line that says the worker has given the camera up. Plugging it back in
  // earlier could let the old stream simply carry on, and nothing would be opened again.
  ASSERT_TRUE([&] {
    for (int i = 0; i < 500 && logs.matching("sent nothing for 600 ms; opening it again").empty(); ++i)
      std::this_thread::sleep_for(10ms);
    return !logs.matching("sent nothing for 600 ms; opening it again").empty();
  }());
  {
    std::lock_guard lock(script->mutex);
    script->present = true;
    // Queued in the shared script, so the newly opened camera finds it although it is a different
    // object from the one that vanished.
    script->frames.push_back(yuyv_frame(2, 1, {81, 90, 81, 240}));
  }
  const auto back = std::chrono::steady_clock::now();
  auto got = frames->recv_timeout(10s);
  const auto took = std::chrono::steady_clock::now() - back;
  handle.stop();
  ASSERT_EQ(got.status, RecvStatus::value);
  EXPECT_EQ(*got.value->data, (std::vector<std::uint8_t>{255, 0, 0, 255, 255, 0, 0, 255}));
  EXPECT_LT(took, 3s);
  EXPECT_GE(script->opens, 2);
  EXPECT_EQ(logs.matching("Camera::new failed for Index(0): no camera with index 0").size(), 1u);  // once per absence
}

TEST_F(CameraWorkerTest, AGoneReceiverEndsTheWorkerAndStopsTheStream) {
  script->formats = {{2, 1, 30, PixelFormat::YUYV}};
  for (int i = 0; i < 5; ++i) script->frames.push_back(yuyv_frame(2, 1, {16, 128, 16, 128}));
  auto [tx, rx] = make_frame_channel();
  // Closed before the worker runs, so the worker finds the receiver gone from the outset.
  rx.close();
  // camera_capture_worker takes a stream that is already open, so the test does the opening step
  // itself.
  auto opened = open_camera_stream(*layer, 0u, camera_format_request(std::nullopt));
  ASSERT_TRUE(opened) << opened.message();
  // Both flags stay false throughout, so only the closed receiver can make the worker return.
  CaptureFlags flags{std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false)};
  // Runs on the test's own thread and returns only once the worker has finished, so the checks
  // below need no lock and no waiting.
  camera_capture_worker(*layer, std::move(tx), 0u, flags, std::nullopt, timing, std::move(*opened));
  EXPECT_EQ(script->stops, 1);
  EXPECT_EQ(script->frames.size(), 5u);  // nobody to hand a frame to: none was taken
}

}  // namespace
}  // namespace orvex
