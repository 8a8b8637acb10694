// The cost of publishing through a carrier that outlives the composition,
// side by side in one run against one ffmpeg that encodes and publishes
// itself: a 1920 x 1080 moving test picture at 30 fps with a tone, encoded
// as the live pipeline encodes it, to a local RTMP server for 20 s each:
//   single    ffmpeg encodes and writes FLV to the ingest (the old way);
//   carrier   ffmpeg encodes and writes NUT to the studio's carrier, which
//             remuxes to the ingest (the way the studio publishes now);
//   copy      ffmpeg encodes and writes NUT to a second ffmpeg "-c copy"
//             that publishes (the alternative weighed against it).
// Printed: cores used (CPU seconds per second) by each part.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "media/pipeline/pipeline_command.hpp"
#include "media/publish/stream_carrier.hpp"
#include "platform/sys/child_process.hpp"
#include "process_cpu.hpp"
#include "support/rtmp_server.hpp"
#include "support/support.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto kRun = 20s;

std::vector<std::string> composition(const std::string& output_format, const std::string& output) {
  std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                                   "testsrc2=s=1920x1080:r=30", "-re", "-f", "lavfi", "-i",
                                   "sine=f=440:sample_rate=48000"};
  for (const std::string& a : orvex::video_encoder_args("libx264", 6000, 30)) args.push_back(a);
  for (const char* a : {"-c:a", "aac", "-b:a", "128k", "-flush_packets", "1", "-f"}) args.push_back(a);
  args.push_back(output_format);
  args.push_back(output);
  return args;
}

void end(int pid) {
  ::kill(pid, SIGKILL);
  int status;
  ::waitpid(pid, &status, 0);
}

struct Cost {
  double encoder = 0;  // cores
  double carrier = 0;  // cores
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
  orvex::platform::sys::ignore_broken_pipe_signal();
  orvex::test::RtmpServer server;
  if (!server.running()) {
    std::fprintf(stderr, "nginx with the rtmp module is not available\n");
    return 1;
  }
  const double run_s = seconds(kRun);

  Cost single;
  {
    int pid = orvex::test::spawn(composition("flv", server.live_url() + "/single"));
    std::this_thread::sleep_for(kRun);
    single.encoder = orvex::bench::cpu_seconds_of(pid) / run_s;
    end(pid);
  }

  Cost carried;
  {
    orvex::CarrierOptions options(*orvex::PublishTarget::check({"bench", server.live_url(), "carrier", std::nullopt}));
    options.fps = 30;
    auto stats = std::make_shared<orvex::StreamStats>();
    options.stats = stats;
    auto carrier = orvex::StreamCarrier::start(std::move(options));
    if (!carrier) {
      std::fprintf(stderr, "%s\n", carrier.message().c_str());
      return 1;
    }
    const double own_before = orvex::bench::own_cpu_seconds();
    auto inlet = (*carrier)->open_composition();
    if (!inlet) {
      std::fprintf(stderr, "%s\n", inlet.message().c_str());
      return 1;
    }
    std::vector<std::string> args = composition("nut", "pipe:3");
    orvex::platform::sys::StdioSetup stdio;
    stdio.in = orvex::platform::sys::Stdio::null;
    stdio.passed = {inlet->write_end.get()};
    auto child = orvex::platform::sys::ChildProcess::start(args.front(), {args.begin() + 1, args.end()}, stdio);
    inlet->write_end.reset();
    if (!child) {
      std::fprintf(stderr, "%s\n", child.message().c_str());
      return 1;
    }
    int pid = child->id();
    std::this_thread::sleep_for(kRun);
    carried.encoder = orvex::bench::cpu_seconds_of(pid) / run_s;
    carried.carrier = (orvex::bench::own_cpu_seconds() - own_before) / run_s;
    std::printf("carrier: %llu frames acknowledged by the ingest in %.0f s\n",
                static_cast<unsigned long long>(stats->frames_sent.load()), run_s);
    end(pid);
  }

  Cost copied;
  {
    const std::uint16_t port = orvex::test::free_loopback_port();
    int relay = orvex::test::spawn({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "nut", "-listen", "1", "-i",
                                    "tcp://127.0.0.1:" + std::to_string(port), "-c", "copy", "-f", "flv",
                                    server.live_url() + "/copy"});
    std::this_thread::sleep_for(500ms);
    int pid = orvex::test::spawn(composition("nut", "tcp://127.0.0.1:" + std::to_string(port)));
    std::this_thread::sleep_for(kRun);
    copied.encoder = orvex::bench::cpu_seconds_of(pid) / run_s;
    copied.carrier = orvex::bench::cpu_seconds_of(relay) / run_s;
    end(pid);
    end(relay);
  }

  std::printf("%-8s %10s %10s %10s %12s\n", "publish", "encoder", "carrier", "total", "vs single");
  for (const auto& [name, cost] : {std::pair<const char*, Cost>{"single", single}, {"carrier", carried}, {"copy", copied}}) {
    const double total = cost.encoder + cost.carrier;
    std::printf("%-8s %10.3f %10.3f %10.3f %11.3fx\n", name, cost.encoder, cost.carrier, total,
                single.encoder > 0 ? total / single.encoder : 0.0);
  }
  return 0;
}
