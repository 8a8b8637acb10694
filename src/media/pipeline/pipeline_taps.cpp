/*
 * Two thread bodies drain a running ffmpeg's pipes: one reads its error output, the other its
 * recording pictures. They share an FfmpegRunWatch, which gathers the cause of the end from log
 * lines and the process's exit, and whose flags keep an expected end from being reported as a
 * failure. A RunTurn decides whether a run may still warn or hand on pictures.
 */
#include "media/pipeline/pipeline_taps.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include "base/log.hpp"
#include "media/ffmpeg/nut_input.hpp"
#include "media/ffmpeg/ffmpeg_log.hpp"
#include "media/media_log.hpp"

namespace orvex {
namespace {

using namespace std::chrono_literals;

bool run_over(const FfmpegRunWatch& watch) { return watch.stopping.load() || watch.ended.load(); }

struct FeedPacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

}  // namespace

std::string FfmpegRunWatch::cause() const {
  std::string why = cause_.why();
  return why.empty() ? "no error output" : why;
}

void FfmpegRunWatch::note_line(const std::string& masked_line, bool is_error) {
  cause_.note(masked_line, masked_line, is_error);
}

void FfmpegRunWatch::note_end() { cause_.process_ended(pid.load(), 1000ms); }

void watched_ffmpeg_log_thread(platform::sys::UniqueFd ffmpeg_stderr, std::shared_ptr<FfmpegRunWatch> watch,
                               RunTurn turn) {
  constexpr std::string_view kPrefix = "[ffmpeg] ";
  ffmpeg_log_thread(std::move(ffmpeg_stderr), watch->secret, [&](const FfmpegLogLine& out) {
    // The clamp keeps substr from throwing when a message is shorter than the nine-character
    // prefix: five characters give an empty line.
    std::string bare = out.message.substr(std::min(out.message.size(), kPrefix.size()));
    // Progress updates end in a lone carriage return; keep the newest one.
    if (auto cr = bare.rfind('\r'); cr != std::string::npos) bare.erase(0, cr + 1);
    watch->note_line(bare, out.level == log::Level::warn);
  });
  // The exit is noted before ended is set, so a thread that sees the flag finds the cause already
  // complete.
  watch->note_end();
  watch->ended.store(true);
  // A requested stop or a run whose turn has passed gives no warning; without turns the run counts
  // as current.
  if (watch->live && !watch->stopping.load() && (!turn.turns || turn.turns->on_turn(turn.run)))
    log::warn(kMediaLogTarget, "Stream ended: ffmpeg exited on its own ({})", watch->cause());
}

void recording_feed_thread(platform::sys::UniqueFd pictures, std::shared_ptr<const RecordingOutlet> outlet,
                           std::shared_ptr<FfmpegRunWatch> watch, RunTurn turn) {
  NutConnection read{pictures.get(), &watch->stopping};
  auto opened = open_nut_input(read, 256 * 1024);
  if (!opened) {
    if (!run_over(*watch)) log::warn(kMediaLogTarget, "The programme's recording output could not be read");
    return;
  }
  NutInput input = std::move(*opened);
  std::unique_ptr<AVPacket, FeedPacketFree> packet(av_packet_alloc());
  if (!packet) return;
  // Read to the end, taken or not: an output that stopped being read would
  // stop the whole programme.
  while (av_read_frame(input.get(), packet.get()) >= 0) {
    // The bytes must be offered before the unref below releases them. Out of turn, the picture is
    // read and dropped.
    if (turn.deliver()) outlet->offer(packet->data, static_cast<std::size_t>(packet->size), std::chrono::steady_clock::now());
    av_packet_unref(packet.get());
  }
}

}  // namespace orvex
