#include "media/pipeline/frame_feeder.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <future>
#include <optional>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <functional>
#include <algorithm>

#include "base/pixel_convert.hpp"
#include "platform/sys/child_process.hpp"
#include "platform/sys/picture_pipe.hpp"
#include "support/loopback.hpp"

namespace orvex {
namespace {

using namespace std::chrono_literals;

CaptureFrame frame_of(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> bytes, bool yuv = false) {
  CaptureFrame f;
  f.timestamp = std::chrono::steady_clock::now();
  f.data = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  f.width = w;
  f.height = h;
  f.is_yuv = yuv;
  return f;
}

std::vector<std::uint8_t> random_rgba(std::uint32_t w, std::uint32_t h, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(std::size_t{w} * h * 4);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// The resampling written straight from its definition, one output sample at a time.
std::vector<float> reference_weights(std::uint32_t src, std::uint32_t dst, std::uint32_t i, std::int64_t& lo) {
  float s = static_cast<float>(src) / static_cast<float>(dst);
  float fs = std::max(s, 1.0f);
  float c = (static_cast<float>(i) + 0.5f) * s;
  lo = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(c - fs)), 0, src - 1);
  std::int64_t hi = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::ceil(c + fs)), lo + 1, src);
  std::vector<float> w;
  float sum = 0;
  for (std::int64_t j = lo; j < hi; ++j) {
    w.push_back(std::max(0.0f, 1.0f - std::fabs((static_cast<float>(j) - (c - 0.5f)) / fs)));
    sum += w.back();
  }
  for (auto& v : w) v /= sum;
  return w;
}

std::vector<std::uint8_t> reference_resize(const std::vector<std::uint8_t>& src, std::uint32_t sw, std::uint32_t sh,
                                           std::uint32_t dw, std::uint32_t dh) {
  std::vector<float> mid(std::size_t{sw} * dh * 4);
  for (std::uint32_t y = 0; y < dh; ++y) {
    std::int64_t lo;
    auto w = reference_weights(sh, dh, y, lo);
    for (std::uint32_t x = 0; x < sw * 4; ++x) {
      float acc = 0;
      for (std::size_t k = 0; k < w.size(); ++k) acc += w[k] * src[(lo + k) * sw * 4 + x];
      mid[std::size_t{y} * sw * 4 + x] = acc;
    }
  }
  std::vector<std::uint8_t> out(std::size_t{dw} * dh * 4);
  for (std::uint32_t x = 0; x < dw; ++x) {
    std::int64_t lo;
    auto w = reference_weights(sw, dw, x, lo);
    for (std::uint32_t y = 0; y < dh; ++y)
      for (int c = 0; c < 4; ++c) {
        float acc = 0;
        for (std::size_t k = 0; k < w.size(); ++k) acc += w[k] * mid[(std::size_t{y} * sw + lo + k) * 4 + c];
        out[(std::size_t{y} * dw + x) * 4 + c] = static_cast<std::uint8_t>(std::clamp(std::round(acc), 0.0f, 255.0f));
      }
  }
  return out;
}

TEST(TriangleResizer, MatchesTheFilterDefinitionWhenShrinkingAndGrowing) {
  struct Case {
    std::uint32_t sw, sh, dw, dh;
  } cases[] = {{37, 23, 16, 10}, {5, 3, 12, 7}, {64, 36, 64, 18}, {1, 1, 2, 2}, {9, 9, 2, 2}, {30, 20, 18, 40}};
  for (const auto& c : cases) {
    auto src = random_rgba(c.sw, c.sh, c.sw * 131 + c.dw);
    TriangleResizer resizer(c.sw, c.sh, c.dw, c.dh);
    std::vector<std::uint8_t> got(std::size_t{c.dw} * c.dh * 4);
    resizer.resize(src.data(), got.data());
    auto want = reference_resize(src, c.sw, c.sh, c.dw, c.dh);
    int worst = 0;
    for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(int(got[i]) - int(want[i])));
    EXPECT_LE(worst, 1) << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh;
  }
}

TEST(TriangleResizer, KeepsAFlatColourFlat) {
  std::vector<std::uint8_t> src;
  for (int i = 0; i < 1920 * 1080; ++i) src.insert(src.end(), {200, 100, 50, 255});
  TriangleResizer resizer(1920, 1080, 1280, 720);
  std::vector<std::uint8_t> got(1280 * 720 * 4);
  resizer.resize(src.data(), got.data());
  for (std::size_t i = 0; i < got.size(); i += 4) {
    ASSERT_EQ(got[i], 200);
    ASSERT_EQ(got[i + 1], 100);
    ASSERT_EQ(got[i + 2], 50);
    ASSERT_EQ(got[i + 3], 255);
  }
}

TEST(FeederFrames, WhatIsWrittenForEachKindOfFrame) {
  FeederFrames prep(960, 540);
  auto big = frame_of(1920, 1080, std::vector<std::uint8_t>(1920 * 1080 * 4, 7));
  auto out = prep.prepare(big);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 2'073'600u);

  // The input size: forwarded as it is, from the frame's own buffer.
  auto exact = frame_of(960, 540, random_rgba(960, 540, 1));
  out = prep.prepare(exact);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->data(), exact.data->data());
  EXPECT_EQ(out->size(), exact.data->size());

  struct Dropped {
    const char* why;
    CaptureFrame frame;
  } dropped[] = {
      {"one byte short of its own size", frame_of(640, 360, std::vector<std::uint8_t>(640 * 360 * 4 - 1))},
      {"yuv", frame_of(1920, 1080, std::vector<std::uint8_t>(1920 * 1080 * 4), true)},
      {"input size but short", frame_of(960, 540, std::vector<std::uint8_t>(960 * 540 * 4 - 4))},
      {"input size but long", frame_of(960, 540, std::vector<std::uint8_t>(960 * 540 * 4 + 4))},
      {"empty picture", frame_of(0, 0, {})},
  };
  for (const auto& d : dropped) EXPECT_FALSE(prep.prepare(d.frame)) << d.why;

  // A longer buffer of another size: its first width x height x 4 bytes are the picture.
  auto longer = frame_of(2, 2, std::vector<std::uint8_t>(2 * 2 * 4 + 10, 9));
  FeederFrames small(4, 4);
  out = small.prepare(longer);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 64u);
  EXPECT_EQ((*out)[0], 9);
}

// A uniform picture of one colour in either layout, and what each feeder
// layout writes for it, at the input size and resized.
TEST(FeederFrames, EachLayoutIsWrittenInTheLayoutItsInputIsReadIn) {
  auto uniform = [](std::uint32_t w, std::uint32_t h, FramePixels pixels) {
    const std::vector<std::uint8_t> one =
        pixels == FramePixels::bgr ? std::vector<std::uint8_t>{50, 100, 200} : std::vector<std::uint8_t>{200, 100, 50, 255};
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i) bytes.insert(bytes.end(), one.begin(), one.end());
    CaptureFrame f = frame_of(w, h, std::move(bytes));
    f.pixels = pixels;
    return f;
  };
  for (FramePixels in : {FramePixels::rgba, FramePixels::bgr})
    for (FramePixels out : {FramePixels::rgba, FramePixels::bgr})
      for (std::uint32_t w : {64u, 160u}) {
        FeederFrames prep(64, 36, out);
        const CaptureFrame frame = uniform(w, w * 9 / 16, in);
        auto got = prep.prepare(frame);
        ASSERT_TRUE(got);
        const std::vector<std::uint8_t> want = *uniform(64, 36, out).data;
        EXPECT_TRUE(std::equal(got->begin(), got->end(), want.begin(), want.end()))
            << "from " << (in == FramePixels::bgr ? "bgr" : "rgba") << " " << w << " wide to "
            << (out == FramePixels::bgr ? "bgr" : "rgba");
        // The input's own layout and size goes out from the frame's buffer.
        EXPECT_EQ(got->data() == frame.data->data(), in == out && w == 64);
      }
  // A moving picture resized from either layout into either gives the same
  // pixels: those of the RGBA resize, packed where the input is packed.
  std::vector<std::uint8_t> rgba = random_rgba(160, 90, 5);
  for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
  std::vector<std::uint8_t> packed(160 * 90 * 3);
  pack_to_bgr(rgba.data(), packed.data(), 160 * 90, true);
  CaptureFrame as_rgba = frame_of(160, 90, rgba), as_bgr = frame_of(160, 90, packed);
  as_bgr.pixels = FramePixels::bgr;
  FeederFrames to_rgba(64, 36), to_bgr(64, 36, FramePixels::bgr);
  const std::span<const std::uint8_t> first = *to_rgba.prepare(as_rgba);
  const std::vector<std::uint8_t> want(first.begin(), first.end());
  std::vector<std::uint8_t> want_packed(64 * 36 * 3);
  pack_to_bgr(want.data(), want_packed.data(), 64 * 36, true);
  for (const CaptureFrame* in : {&as_rgba, &as_bgr}) {
    auto wide = to_rgba.prepare(*in);
    EXPECT_TRUE(std::equal(wide->begin(), wide->end(), want.begin(), want.end()));
    auto narrow = to_bgr.prepare(*in);
    EXPECT_TRUE(std::equal(narrow->begin(), narrow->end(), want_packed.begin(), want_packed.end()));
  }

  // A packed frame one pixel short of its size is dropped.
  FeederFrames prep(4, 2, FramePixels::bgr);
  CaptureFrame short_frame = frame_of(4, 2, std::vector<std::uint8_t>(4 * 2 * 3 - 3));
  short_frame.pixels = FramePixels::bgr;
  EXPECT_FALSE(prep.prepare(short_frame));
}

bool read_exact(int fd, std::uint8_t* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, buf + got, n - got);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// A feeder of `width` x `height` at `fps` writing to a picture pipe whose
// read end, ffmpeg's side, is `client`.
struct RunningFeeder {
  FrameSender tx;
  std::shared_ptr<FrameInlet> inlet;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::future<void> done;
  platform::sys::UniqueFd client;
  bool started = false;

  RunningFeeder(std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
    auto pipe = platform::sys::open_picture_pipe(std::size_t{width} * height * 4);
    if (!pipe) return;
    auto [sender, receiver] = make_frame_channel();
    tx = std::move(sender);
    inlet = std::make_shared<FrameInlet>(std::move(receiver));
    client = std::move(pipe->read_end);
    done = std::async(std::launch::async, frame_feeder_thread, std::move(pipe->write_end), inlet, width, height,
                      FramePixels::rgba, fps, stop);
    started = true;
  }
};

// The first picture a feeder writes shows its source as it is now: a picture
// the inlet remembers from an earlier turn, or one that waited in the channel
// while nobody read it, stands in only when nothing current comes within a
// second.
TEST(FrameFeederThread, TheFirstPictureIsCurrentNeverOneLeftFromAnEarlierTurn) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* what;
    std::optional<std::chrono::milliseconds> remembered_age, waiting_age;  // of pictures 1 and 2
    std::optional<std::chrono::milliseconds> current_after;               // picture 3 sent then
    std::uint8_t first;
    bool after_the_wait;
  } cases[] = {
      {"left from an earlier turn", 3000ms, 2000ms, 200ms, 3, false},
      {"shown now by the composition on air", 0ms, 2000ms, std::nullopt, 1, false},
      {"nothing current comes: the newest older one", 3000ms, 1000ms, std::nullopt, 2, true},
      {"no picture at all: the placeholder", std::nullopt, std::nullopt, std::nullopt, 0, true},
  };
  auto picture = [](std::uint8_t value, Clock::time_point taken) {
    CaptureFrame f = frame_of(2, 2, std::vector<std::uint8_t>(16, value));
    f.timestamp = taken;
    return f;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto pipe = platform::sys::open_picture_pipe(16);
    ASSERT_TRUE(pipe);
    auto channel = make_frame_channel();
    FrameSender& tx = channel.first;
    auto inlet = std::make_shared<FrameInlet>(std::move(channel.second));
    const auto now = Clock::now();
    if (c.remembered_age) inlet->remember(picture(1, now - *c.remembered_age));
    if (c.waiting_age) {
      ASSERT_EQ(tx.try_send(picture(2, now - *c.waiting_age)), OfferResult::accepted);
    }
    auto stop = std::make_shared<std::atomic<bool>>(false);
    const auto started = Clock::now();
    auto done = std::async(std::launch::async, frame_feeder_thread, std::move(pipe->write_end), inlet, 2, 2,
                           FramePixels::rgba, 30, stop);
    std::thread sender;
    if (c.current_after)
      sender = std::thread([&, after = *c.current_after] {
        std::this_thread::sleep_for(after);
        (void)tx.send_timeout(picture(3, Clock::now()), 1s);
      });
    std::uint8_t got[16];
    ASSERT_TRUE(read_exact(pipe->read_end.get(), got, sizeof got));
    const auto waited = Clock::now() - started;
    EXPECT_EQ(got[0], c.first);
    if (c.after_the_wait) {
      EXPECT_GE(waited, 900ms);
    } else {
      EXPECT_LT(waited, c.current_after ? *c.current_after + 700ms : 700ms);
    }
    if (sender.joinable()) sender.join();
    stop->store(true);
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  }
}

TEST(FrameFeederThread, EndsOnItsStopFlagWhileFfmpegReadsNothing) {
  // Large enough that one picture fills the pipe.
  RunningFeeder feeder(1280, 720, 30);
  ASSERT_TRUE(feeder.started);
  EXPECT_EQ(feeder.done.wait_for(300ms), std::future_status::timeout);
  feeder.stop->store(true);
  EXPECT_EQ(feeder.done.wait_for(5s), std::future_status::ready);
}

TEST(FrameFeederThread, EndsWhenFfmpegClosesItsEnd) {
  RunningFeeder feeder(1280, 720, 30);
  ASSERT_TRUE(feeder.started);
  EXPECT_EQ(feeder.done.wait_for(300ms), std::future_status::timeout);
  feeder.client.reset();
  EXPECT_EQ(feeder.done.wait_for(5s), std::future_status::ready);
}

TEST(FrameFeederThread, WritesFramesToTheConnectionAndLeavesTheChannelOpen) {
  RunningFeeder feeder(4, 2, 30);
  ASSERT_TRUE(feeder.started);
  auto& [tx, shared, stop, done, client, started] = feeder;

  // No picture within the first wait: the transparent placeholder, at the rate.
  const std::vector<std::uint8_t> placeholder(32, 0);
  std::vector<std::uint8_t> got(32);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(read_exact(client.get(), got.data(), got.size()));
    EXPECT_EQ(got, placeholder);
  }
  auto exact = random_rgba(4, 2, 3);
  ASSERT_EQ(tx.send_timeout(frame_of(4, 2, exact), 5s), OfferResult::accepted);
  int pictures = 0;
  do {
    ASSERT_TRUE(read_exact(client.get(), got.data(), got.size()));
    ASSERT_TRUE(got == placeholder || got == exact);
  } while (got != exact && ++pictures < 60);
  EXPECT_EQ(got, exact);
  ASSERT_EQ(tx.send_timeout(frame_of(8, 4, std::vector<std::uint8_t>(128, 77)), 5s), OfferResult::accepted);
  // Until the next frame is written, the first one is repeated at the rate.
  const std::vector<std::uint8_t> resized(32, 77);
  pictures = 0;
  do {
    ASSERT_TRUE(read_exact(client.get(), got.data(), got.size()));
    ASSERT_TRUE(got == exact || got == resized);
  } while (got != resized && ++pictures < 60);
  EXPECT_EQ(got, resized);

  stop->store(true);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  // The channel is still usable by the next feeder.
  EXPECT_EQ(tx.try_send(frame_of(4, 2, exact)), OfferResult::accepted);
  EXPECT_EQ(shared->current()->try_recv().status, RecvStatus::value);
}

// A capture that ends (or delivers bad frames) leaves its last good picture
// on air; a capture started anew through the inlet takes over in the same
// connection; only ffmpeg hanging up ends the feeder.
TEST(FrameFeederThread, KeepsTheLastGoodPictureUntilANewCaptureTakesOver) {
  RunningFeeder feeder(4, 2, 30);
  ASSERT_TRUE(feeder.started);
  auto& [tx, inlet, stop, done, client, started] = feeder;
  std::vector<std::uint8_t> got(32);
  // The next picture other than `skipped` (read at most two seconds' worth).
  auto next_other_than = [&](const std::vector<std::uint8_t>& skipped) {
    for (int i = 0; i < 60; ++i) {
      if (!read_exact(client.get(), got.data(), got.size())) return false;
      if (got != skipped) return true;
    }
    return false;
  };
  const std::vector<std::uint8_t> placeholder(32, 0), good(32, 90), fresh(32, 160);
  ASSERT_EQ(tx.send_timeout(frame_of(4, 2, good), 5s), OfferResult::accepted);
  ASSERT_TRUE(next_other_than(placeholder));
  EXPECT_EQ(got, good);
  // A frame that does not hold its picture, then the end of the capture.
  ASSERT_EQ(tx.send_timeout(frame_of(4, 2, std::vector<std::uint8_t>(5, 1)), 5s), OfferResult::accepted);
  tx.reset();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(read_exact(client.get(), got.data(), got.size()));
    EXPECT_EQ(got, good) << "picture " << i;
  }
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
  auto [tx2, rx2] = make_frame_channel();
  inlet->replace(std::move(rx2));
  ASSERT_EQ(tx2.send_timeout(frame_of(4, 2, fresh), 5s), OfferResult::accepted);
  ASSERT_TRUE(next_other_than(good));
  EXPECT_EQ(got, fresh);
  client.reset();
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready) << "ffmpeg hung up";
}

// The pipe holds the written pages by reference until ffmpeg reads them, so
// a feeder must not change or give back a picture's buffer too early: with
// converted pictures (the conversion's buffers reused) and pooled frames
// passed on as they are (a buffer refilled once the feeder lets it go),
// every picture ffmpeg reads, slowly, is one that was sent, whole.
TEST(FrameFeederThread, PicturesStayWholeWhileFfmpegReadsSlowly) {
  constexpr std::uint32_t kW = 64, kH = 64;
  for (FramePixels sent : {FramePixels::bgr, FramePixels::rgba}) {
    RunningFeeder feeder(kW, kH, 240);
    ASSERT_TRUE(feeder.started);
    const std::size_t sent_bytes = std::size_t{kW} * kH * bytes_per_pixel(sent);
    // A pool as a capture's: each buffer refilled as soon as nobody holds it.
    std::vector<std::shared_ptr<std::vector<std::uint8_t>>> pool;
    for (int i = 0; i < 4; ++i) pool.push_back(std::make_shared<std::vector<std::uint8_t>>(sent_bytes));
    std::atomic<bool> sending{true};
    std::thread sender([&] {
      for (std::uint8_t value = 1; sending.load(); value = static_cast<std::uint8_t>(value % 250 + 1)) {
        auto free = std::find_if(pool.begin(), pool.end(), [](const auto& b) { return b.use_count() == 1; });
        if (free == pool.end()) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        auto& buffer = *free;
        std::fill(buffer->begin(), buffer->end(), value);
        if (sent == FramePixels::rgba)
          for (std::size_t i = 3; i < buffer->size(); i += 4) (*buffer)[i] = 255;
        CaptureFrame frame = frame_of(kW, kH, {});
        frame.data = buffer;
        frame.pixels = sent;
        (void)feeder.tx.send_timeout(std::move(frame), 100ms);
      }
    });
    std::vector<std::uint8_t> got(std::size_t{kW} * kH * 4);
    int read = 0, distinct = 0;
    std::uint8_t last = 0;
    for (; read < 100; ++read) {
      // Half a picture, then a pause: the feeder, behind its rate, has the
      // other half in the pipe and goes on to the next picture meanwhile.
      const std::size_t half = got.size() / 2;
      ASSERT_TRUE(read_exact(feeder.client.get(), got.data(), half));
      std::this_thread::sleep_for(10ms);
      ASSERT_TRUE(read_exact(feeder.client.get(), got.data() + half, got.size() - half));
      const std::uint8_t first = got[0];
      for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], i % 4 == 3 && first != 0 ? 255 : first) << "picture " << read << " byte " << i;
      if (first != last) ++distinct;
      last = first;
    }
    sending = false;
    sender.join();
    EXPECT_GT(distinct, 10);
    feeder.client.reset();
    EXPECT_EQ(feeder.done.wait_for(5s), std::future_status::ready);
  }
}

TEST(FramePacer, TicksAtTheRateMakesUpShortLagsAndRestartsAfterLongOnes) {
  using Clock = FramePacer::Clock;
  const Clock::time_point t0{};
  FramePacer pacer(60, t0);
  EXPECT_EQ(pacer.interval(), std::chrono::nanoseconds(16'666'666));
  EXPECT_EQ(pacer.next(), t0);
  pacer.written(t0);
  EXPECT_EQ(pacer.next(), t0 + pacer.interval());
  // Written late but within the lag: the schedule keeps its ticks.
  pacer.written(t0 + 100ms);
  EXPECT_EQ(pacer.next(), t0 + 2 * pacer.interval());
  // Held up for longer: the ticks start again from now.
  pacer.written(t0 + 3s);
  EXPECT_EQ(pacer.next(), t0 + 3s + pacer.interval());
  EXPECT_EQ(FramePacer(0, t0).interval(), std::chrono::seconds(1));
}

// What a feeder at `fps` writes in `length` for frames offered by `offer`.
std::vector<std::uint8_t> pictures_written(std::uint32_t fps, std::chrono::milliseconds length,
                                           const std::function<void(FrameSender&, std::chrono::steady_clock::time_point until)>& offer) {
  RunningFeeder feeder(2, 2, fps);
  if (!feeder.started) return {};
  auto& [tx, inlet, stop, done, client, started] = feeder;
  std::vector<std::uint8_t> firsts;  // the first byte of each picture
  auto reader = std::async(std::launch::async, [&] {
    std::uint8_t picture[16];
    while (read_exact(client.get(), picture, sizeof picture)) firsts.push_back(picture[0]);
  });
  const auto start = std::chrono::steady_clock::now();
  offer(tx, start + length);
  stop->store(true);
  done.wait();
  ::shutdown(client.get(), SHUT_RDWR);
  reader.wait();
  return firsts;
}

TEST(FrameFeederThread, WritesExactlyItsRateWhateverTheSourceDelivers) {
  const auto one = [](std::uint8_t value) { return frame_of(2, 2, std::vector<std::uint8_t>(16, value)); };
  // A source that sends one frame and then nothing (a still screen): 60 a
  // second all the same, from the connection on.
  auto still = pictures_written(60, 2000ms, [&](FrameSender& tx, auto until) {
    (void)tx.try_send(one(5));
    std::this_thread::sleep_until(until);
  });
  EXPECT_GE(still.size(), 114u);
  EXPECT_LE(still.size(), 122u);
  // The placeholder until the frame came, then that frame.
  const auto shown = std::find(still.begin(), still.end(), 5);
  EXPECT_TRUE(std::all_of(still.begin(), shown, [](std::uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::all_of(shown, still.end(), [](std::uint8_t b) { return b == 5; }));
  EXPECT_LT(shown - still.begin(), 3);

  // 30 frames a second into a 60 a second input: each is written about twice.
  auto slow = pictures_written(60, 2000ms, [&](FrameSender& tx, auto until) {
    for (std::uint8_t n = 1; std::chrono::steady_clock::now() < until; ++n) {
      (void)tx.try_send(one(n));
      std::this_thread::sleep_for(33ms);
    }
  });
  EXPECT_GE(slow.size(), 114u);
  EXPECT_LE(slow.size(), 122u);
  EXPECT_TRUE(std::is_sorted(slow.begin(), slow.end()));

  // 200 frames a second into a 30 a second input: the newest is written at
  // each tick, the others dropped.
  auto fast = pictures_written(30, 2000ms, [&](FrameSender& tx, auto until) {
    for (std::uint8_t n = 1; std::chrono::steady_clock::now() < until; n = n == 255 ? 1 : n + 1) {
      (void)tx.try_send(one(n));
      std::this_thread::sleep_for(5ms);
    }
  });
  EXPECT_GE(fast.size(), 57u);
  EXPECT_LE(fast.size(), 62u);
}

// ffmpeg reading slower than the rate keeps the feeder behind its ticks,
// writing back to back: the pictures it writes still follow the source.
TEST(FrameFeederThread, FollowsTheSourceWhileFfmpegReadsSlowerThanTheRate) {
  // Far more than the socket buffers hold, so that every write waits for the reader.
  constexpr std::uint32_t kW = 1920, kH = 1080;
  const std::size_t bytes = std::size_t{kW} * kH * 4;
  RunningFeeder feeder(kW, kH, 30);
  ASSERT_TRUE(feeder.started);
  auto& [tx, inlet, stop, done, client, started] = feeder;
  std::atomic<bool> offering{true};
  std::atomic<int> offered{0};
  // A new picture every 40 ms, numbered in its first byte.
  auto source = std::async(std::launch::async, [&, tx = std::move(tx)]() mutable {
    for (std::uint8_t n = 1; offering.load(); n = n == 255 ? 1 : n + 1) {
      std::vector<std::uint8_t> picture(bytes, 0);
      picture[0] = n;
      if (tx.send_timeout(frame_of(kW, kH, std::move(picture)), 100ms) == OfferResult::accepted) offered.fetch_add(1);
      std::this_thread::sleep_for(40ms);
    }
  });
  // Read at about 20 pictures a second for 2 s: the feeder falls behind from
  // the start, by less than the second after which it would start its ticks anew.
  std::vector<std::uint8_t> picture(bytes);
  std::vector<std::uint8_t> firsts;
  const int offered_before = offered.load();
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(read_exact(client.get(), picture.data(), picture.size()));
    firsts.push_back(picture[0]);
    std::this_thread::sleep_for(50ms);
  }
  const int offered_meanwhile = offered.load() - offered_before;
  offering.store(false);
  source.wait();
  stop->store(true);
  ::shutdown(client.get(), SHUT_RDWR);
  done.wait();
  std::sort(firsts.begin(), firsts.end());
  const auto distinct = std::unique(firsts.begin(), firsts.end()) - firsts.begin();
  // About 25 new pictures came while 40 were read (fewer on a busy machine,
  // whose source thread is late too): at least half of them were written.
  EXPECT_GE(distinct, std::min(12, offered_meanwhile / 2))
      << "the feeder wrote few of the " << offered_meanwhile << " pictures the source offered";
}

}  // namespace
}  // namespace orvex
