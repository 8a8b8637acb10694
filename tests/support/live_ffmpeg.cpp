/*
 * Turns off the broken-pipe signal before looking for programs, so that holds even when one is
 * missing.
 */
#include "support/live_ffmpeg.hpp"

#include "platform/sys/child_process.hpp"
#include "support/support.hpp"

namespace orvex::test {

bool ready_for_ffmpeg(FfmpegUse use) {
  platform::sys::ignore_broken_pipe_signal();
  return have_program("ffmpeg") && (use == FfmpegUse::alone || have_program("ffprobe"));
}

}  // namespace orvex::test
