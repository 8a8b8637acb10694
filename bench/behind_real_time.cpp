// How a live stream that the machine cannot make at its rate keeps up with
// real time. A 1920 x 1080 synthetic capture at 60 frames a second (the
// default output) with a microphone (a sine tone on a private PulseAudio
// server), published through the media engine to the local RTMP server and
// read back by a viewer that notes each packet's timestamp and arrival.
// Every 5 s it prints: the viewer's delay against its first packet (how far
// the stream has fallen behind real time), the status' own note and fps,
// the pictures the viewer got a second, the largest timestamp step of the
// pictures and of the sound, how far the newest sound's timestamp stands
// from the newest picture's, and how much sound waits unread at the sound
// server (what the composition has not yet taken). Load the machine beside it
// (stress-ng --cpu 16) to see a stream fall behind; quiet, every figure
// should stay at one frame's step and no delay.
//   ORVEX_BENCH_SECONDS (60), ORVEX_BENCH_FPS (60)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "live_servers.hpp"
#include "media/engine/media_engine.hpp"
#include "offered_capture.hpp"
#include "support/arrival_reader.hpp"
#include "support/pulse_server.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kW = 1920, kH = 1080;

// How much sound waits in the sound server for the composition to read it
// (its record stream's buffer latency), in milliseconds; -1 when not found.
long long sound_waiting_ms(const orvex::test::PulseServer& pulse) {
  std::string out;
  if (pulse.pactl({"list", "source-outputs"}, &out) != 0) return -1;
  const auto at = out.find("Buffer Latency:");
  if (at == std::string::npos) return -1;
  return std::atoll(out.c_str() + at + 15) / 1000;
}

double load_average() {
  double l = 0;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &l) != 1) l = 0;
    std::fclose(f);
  }
  return l;
}

}  // namespace

int main() {
  orvex::platform::sys::ignore_broken_pipe_signal();
  const int seconds = std::getenv("ORVEX_BENCH_SECONDS") ? std::atoi(std::getenv("ORVEX_BENCH_SECONDS")) : 60;
  const std::uint8_t fps =
      static_cast<std::uint8_t>(std::getenv("ORVEX_BENCH_FPS") ? std::atoi(std::getenv("ORVEX_BENCH_FPS")) : 60);
  orvex::test::PulseServer pulse;
  if (!pulse.ok()) {
    std::printf("PulseAudio did not start\n");
    return 1;
  }
  const int tone = pulse.play_tone("orvex_test", 0.25, seconds + 60);
  const orvex::bench::LiveServers servers;
  if (!servers.ready(stdout)) return 1;
  const orvex::test::RtmpServer& server = servers.rtmp();
  orvex::AppState state;
  orvex::Scene scene;
  scene.id = "s";
  orvex::SceneSource screen;
  screen.id = "screen";
  screen.kind = orvex::SourceKind::screen;
  screen.transform = {0, 0, 1, 1, 0, 1};
  scene.sources.push_back(screen);
  orvex::SceneSource mic;
  mic.id = "mic";
  mic.kind = orvex::SourceKind::audio_input;
  mic.transform = {0, 0, 1, 1, 0, 1};
  mic.audio.device_id = "orvex_test.monitor";
  scene.sources.push_back(mic);
  state.scenes.push_back(scene);
  state.active_scene_id = "s";
  state.settings.output = {kW, kH, fps, 6000, 160, "libx264"};

  auto backend = std::make_shared<orvex::bench::OfferedCapture>();
  orvex::EngineOptions options;
  options.capture_backend = backend;
  options.encoder_available = [](const std::string&, const std::string& codec) { return codec == "libx264"; };
  orvex::MediaEngine engine(orvex::make_app_state_handle(state), options);
  if (!engine.switch_scene("s") || !backend->sender) return 1;

  // Pictures that change every frame, as a moving screen does.
  std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> pictures;
  for (int p = 0; p < 8; ++p) {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::size_t{kW} * kH * 4);
    for (std::size_t i = 0; i < bytes->size(); ++i) (*bytes)[i] = static_cast<std::uint8_t>((i / 4) * (p + 3) + p * 17);
    pictures.push_back(bytes);
  }
  std::atomic<bool> offering{true};
  std::thread offer([&] {
    auto next = Clock::now();
    const auto interval = std::chrono::nanoseconds(1'000'000'000 / fps);
    for (std::uint64_t n = 0; offering.load(); ++n) {
      (void)backend->sender->try_send(orvex::CaptureFrame{Clock::now(), pictures[n % pictures.size()], kW, kH, false});
      next += interval;
      std::this_thread::sleep_until(next);
    }
  });

  auto started = engine.start_stream(*orvex::PublishTarget::check({"bench", server.live_url(), "bench", std::nullopt}));
  if (!started) {
    std::printf("could not start: %s\n", started.message().c_str());
    offering = false;
    offer.join();
    return 1;
  }
  orvex::test::ArrivalReader viewer(server.live_url() + "/bench");
  const auto t0 = Clock::now();
  std::printf("%dx%d@%u libx264 with a microphone, %d s; load %.1f at the start\n", kW, kH, fps, seconds,
              load_average());
  std::printf("   t  load  viewer-delay  status-note                        fps  composed  viewer-fps  step-v  step-a  "
              "a-minus-v  sound-waiting\n");
  long long worst_step_v = 0, worst_step_a = 0, worst_av = 0, last_delay = 0, worst_waiting = 0;
  auto from = t0;
  for (int t = 5; t <= seconds; t += 5) {
    std::this_thread::sleep_until(t0 + std::chrono::seconds(t));
    const auto to = Clock::now();
    const auto packets = viewer.packets();
    const orvex::StreamStatus status = engine.stream_status();
    // The viewer's delay: how much longer the stream took to arrive than the
    // media it brought lasts, counted from its first picture.
    long long delay = 0, newest_v = 0, newest_a = 0;
    bool seen_v = false, seen_a = false;
    const orvex::test::ArrivalReader::Packet* first = nullptr;
    for (const auto& p : packets) {
      if (p.video && !first) first = &p;
      if (p.video) {
        newest_v = seen_v ? std::max(newest_v, p.dts_ms) : p.dts_ms;
        seen_v = true;
      } else {
        newest_a = seen_a ? std::max(newest_a, p.dts_ms) : p.dts_ms;
        seen_a = true;
      }
      if (first && p.video)
        delay = std::max(delay, static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                           p.arrived - first->arrived)
                                                           .count()) -
                                    (p.dts_ms - first->dts_ms));
    }
    const auto fv = viewer.figures(true, from, to), fa = viewer.figures(false, from, to);
    const double span = std::chrono::duration<double>(to - from).count();
    const long long av = seen_a && seen_v ? newest_a - newest_v : 0;
    const long long waiting = sound_waiting_ms(pulse);
    std::printf("%4d %5.1f %10.1f s  %-32s %5.1f %8.1f %10.1f %5lldms %5lldms %8lldms %10lldms\n", t, load_average(),
                static_cast<double>(delay) / 1000.0, status.on_air_note.value_or("-").c_str(), status.fps,
                status.composed_fps, static_cast<double>(fv.packets) / span, fv.step_ms, fa.step_ms, av, waiting);
    worst_waiting = std::max(worst_waiting, waiting);
    std::fflush(stdout);
    worst_step_v = std::max(worst_step_v, fv.step_ms);
    worst_step_a = std::max(worst_step_a, fa.step_ms);
    if (std::llabs(av) > std::llabs(worst_av)) worst_av = av;
    last_delay = delay;
    from = to;
  }
  offering = false;
  offer.join();
  engine.stop_stream();
  pulse.stop_player(tone);
  std::printf("[ figures ] delay at the end %.1f s, largest step %lld ms pictures, %lld ms sound, "
              "sound minus picture at most %lld ms, sound waiting at the server at most %lld ms, load %.1f at the end\n",
              static_cast<double>(last_delay) / 1000.0, worst_step_v, worst_step_a, worst_av, worst_waiting,
              load_average());
  return 0;
}
