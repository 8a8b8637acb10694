// What else a pipeline run gives besides the programme and the preview: the
// watch on its ffmpeg (did it end without being asked to?) and the composed
// programme for a running recording.
//
// A live ffmpeg whose error output ends without a stop is logged at warn with
// its last error line; the engine then reports not live, and the shell's
// "orvex-stream-end" watch (app/stream_end_watch, every 250 ms) settles it as
// stopped, reaping the ffmpeg. While a recording is attached, the thread
// "orvex-rec-feed" reads the programme at the recording's size and rate as
// raw yuv420p pictures in NUT through a pipe of its own, stamps each picture as it
// comes and offers it to the recording channel without waiting: a full
// channel counts the picture as dropped, so a slow recording never holds up
// the composition. A run made while no recording is attached has the same
// output, idle: it carries a 2 x 2 corner of each picture (the reader leaves
// them out), so that its timestamps keep up with the other outputs (ffmpeg
// feeds the output furthest behind first, and one given no pictures would
// starve the rest), until graph commands give it the recording's size.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>

#include "media/ffmpeg/ffmpeg_log.hpp"
#include "media/pipeline/run_turns.hpp"
#include "media/recording/recording_channel.hpp"
#include "media/publish/stream_status.hpp"
#include "platform/sys/unique_fd.hpp"

namespace orvex {

// One ffmpeg run, shared by the pipeline and the run's threads.
struct FfmpegRunWatch {
  bool live = false;   // the run publishes the stream
  std::string secret;  // the stream key as it appears in ffmpeg's output
  std::atomic<bool> stopping{false};  // set by the pipeline before it ends ffmpeg
  std::atomic<bool> ended{false};     // ffmpeg's error output reached its end
  std::atomic<pid_t> pid{-1};         // the run's ffmpeg, whose end is told when no line says why

  // The last line that tells of a failure, key masked, else how ffmpeg
  // ended ("ended by a signal (SIGKILL)", "exited with status 1"), else
  // "no error output".
  std::string cause() const;
  void note_line(const std::string& masked_line, bool is_error);
  // ffmpeg's error output has ended: how the process ended, once it has.
  void note_end();

 private:
  FfmpegEndCause cause_;
};

// The log thread of a run: as ffmpeg_log_thread, and at the end of the stream
// marks the run ended; a live run that ends without being stopped is logged
// at warn with its cause (target orvex::media).
// A run that ends before it had its turn (a next composition that failed to
// start) ended no stream: its caller reports it.
void watched_ffmpeg_log_thread(platform::sys::UniqueFd ffmpeg_stderr, std::shared_ptr<FfmpegRunWatch> watch,
                               RunTurn turn);

// Reads the "[rec]" output, NUT with one raw yuv420p picture a packet, from
// the read end of its pipe until the run ends, stamps each picture as it
// comes and, while the run is on turn, offers it to `outlet` (which keeps
// only the pictures of an attached recording's size): an output that
// stopped being read would stop the whole programme.
void recording_feed_thread(platform::sys::UniqueFd pictures, std::shared_ptr<const RecordingOutlet> outlet,
                           std::shared_ptr<FfmpegRunWatch> watch, RunTurn turn);

}  // namespace orvex
