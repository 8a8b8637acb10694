// The recording encoder: a second ffmpeg of its own that reads raw RGBA
// programme pictures from the recording channel on its standard input and
// the programme's sound (RecordingSound) over loopback, both placed by the
// wall clock from the press, and writes a Matroska file (clusters of one
// second) or a fragmented MP4, so that a file whose studio went away plays up
// to that moment.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "media/media_log.hpp"
#include "media/recording_channel.hpp"
#include "media/recording_sound.hpp"
#include "platform/sys/child_process.hpp"
#include "state/model.hpp"

namespace orvex {

// What run() derives once from the settings.
struct RecordingGeometry {
  std::uint32_t width = 2;   // below 3: 2, else made even
  std::uint32_t height = 2;  // the same
  std::uint32_t fps = 1;     // 0: 1
  std::uint32_t crf = 23;    // at most 51
  std::uint32_t audio_kbps = 128;  // at least 128
  bool mp4 = false;          // format exactly "mp4"; anything else is Matroska
  std::size_t frame_bytes() const { return std::size_t{width} * height * 4; }
};

RecordingGeometry recording_geometry(const OutputSettings& output, const RecordingSettings& recording);

// "-c:v" and its options for `codec` (exact text), quality `crf`.
std::vector<std::string> recording_codec_args(const std::string& codec, std::uint32_t crf);

// The first moments of a recording's ffmpeg, told by the encoder to the start
// that waits for them: ffmpeg could not start or ended (with its cause), or
// it wrote its file.
class RecordingStartWatch {
 public:
  // The first report counts; later ones are ignored.
  void failed(std::string cause);
  // Waits at most `limit`: success once the file at `path` has content (its
  // header, written when the first picture and sound reached ffmpeg's
  // encoders); a failure reported before, or a file still empty at the end.
  Result<void> wait(std::chrono::milliseconds limit, const std::filesystem::path& path);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> failure_;
  bool settled_ = false;
};

// The pictures of a file of `fps` pictures a second placed by the wall clock
// from `start` (the press): a picture taken more than one interval past the
// pictures written so far leaves a gap, filled with the last picture again
// (before the first one, with that first one); pictures that come faster
// than the rate take the next places, up to kLatePlaces behind their own;
// a picture later than that (a backlog after a stall the repeats already
// filled) is left out. At most kMaxRepeats at once.
class RecordingGapFill {
 public:
  static constexpr std::uint64_t kMaxRepeats = 3600;
  static constexpr std::uint64_t kLatePlaces = 2;
  RecordingGapFill(std::uint32_t fps, std::chrono::steady_clock::time_point start)
      : interval_(std::chrono::nanoseconds(1'000'000'000) / (fps == 0 ? 1 : fps)), start_(start) {}
  // The pictures to write before one taken at `timestamp`, counting that one
  // as written too; none when the picture is to be left out.
  std::optional<std::uint64_t> repeats_before(std::chrono::steady_clock::time_point timestamp);
  // The pictures to write again so that the file lasts until `until`.
  std::uint64_t repeats_until(std::chrono::steady_clock::time_point until);
  std::uint64_t written() const { return written_; }

 private:
  std::uint64_t slots_until(std::chrono::steady_clock::time_point t) const;
  std::chrono::nanoseconds interval_;
  std::chrono::steady_clock::time_point start_;
  std::uint64_t written_ = 0;
};

struct RecordingEncoder {
  OutputSettings output;
  RecordingSettings recording;
  std::string codec;
  std::shared_ptr<RecordingStats> stats;
  // The start and stop, shared with the engine (made at the press when absent).
  std::shared_ptr<RecordingControl> control;
  // The sound; none: silence alone.
  std::shared_ptr<RecordingSound> sound;
  // Where the sound chain takes its commands ("" for none).
  std::string command_socket;

  // The ffmpeg arguments for writing to `path`, the sound read from the
  // loopback port `sound_port`.
  std::vector<std::string> ffmpeg_args(const std::filesystem::path& path, std::uint16_t sound_port) const;

  // The whole recording, on the calling thread (a blocking worker): starts
  // `ffmpeg` and the sound's writer, writes every frame of the right length
  // that arrives placed by the wall clock (RecordingGapFill; a moment without
  // frames repeats the last picture), and once the channel closes writes the
  // last picture up to the stop time and lets ffmpeg finish the file.
  // An ffmpeg that ends by itself, or a file that stops growing while
  // pictures go in, ends the recording by itself (RecordingControl, logged
  // with the reason). Returns `path`. `start` (when given) hears of a failed
  // start or an early end. A file left empty is removed, as is the file of an
  // abandoned start.
  std::filesystem::path run(std::filesystem::path path, FrameReceiver frames, const std::string& ffmpeg,
                            std::shared_ptr<RecordingStartWatch> start = nullptr) &&;
};

// The folder of the recordings: `output_dir` as stored when it is not blank,
// else <the user's videos folder>/Orvex. On Windows the videos folder is
// "Videos" under HOME or USERPROFILE; here it is the XDG videos folder
// ($XDG_VIDEOS_DIR, user-dirs.dirs), else $HOME/Videos, else ./Videos.
std::filesystem::path recording_folder(const RecordingSettings& recording);

// "ORVEX_%Y-%m-%d_%H-%M-%S.<mp4|mkv>" in local time, with "-2", "-3", ...
// before the extension when `suffix` is above 1.
std::string recording_file_name(const RecordingSettings& recording, std::chrono::system_clock::time_point when,
                                unsigned suffix = 1);

// Creates the folder (a failure is ignored) and picks the file for a new
// recording: the first free name of the moment, made at once as an empty file
// so that a second recording in the same second cannot take it too. Never fails.
std::filesystem::path recording_output_path(const RecordingSettings& recording,
                                            std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

// Gives back a name taken by recording_output_path that was never written:
// removes the file only while it is still the empty placeholder.
void release_recording_name(const std::filesystem::path& path);

// An exit status in the platform's words: "exit code: N" (hexadecimal with
// "0x" when the top bit is set), or "signal N" for a child ended by a signal.
std::string exit_status_words(const platform::sys::ExitStatus& status);

// The recording codec: the trimmed `encoder_setting` when `available`
// accepts it, else the first available codec of the preferred table (logged),
// else "libx264" (with a warning).
std::string choose_recording_codec(const std::string& encoder_setting,
                                   const std::function<bool(const std::string& codec)>& available);

}  // namespace orvex
