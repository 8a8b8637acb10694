// The recording encoder: a second ffmpeg of its own that reads raw RGBA
// programme pictures from the recording channel on its standard input, adds
// generated silence, and writes an MP4 or Matroska file.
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
#include "media/recording_channel.hpp"
#include "platform/sys/child_process.hpp"
#include "state/model.hpp"

namespace orvex {

inline constexpr std::string_view kEncoderLogTarget = "orvex::media::encoder";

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

// The "-af" chain for the settings of the recording's audio source.
std::string recording_audio_filter_chain(const AudioSettings& audio);

// "-c:v" and its options for `codec` (exact text), quality `crf`.
std::vector<std::string> recording_codec_args(const std::string& codec, std::uint32_t crf);

// The first moments of a recording's ffmpeg, told by the encoder to the start
// that waits for them: ffmpeg could not start or ended (with its cause), or
// it wrote its file.
class RecordingStartWatch {
 public:
  // The first report counts; later ones are ignored.
  void failed(std::string cause);
  // Waits at most `limit` for a failure. Success once the file at `path` has
  // content, or when ffmpeg still runs at the end of the wait.
  Result<void> wait(std::chrono::milliseconds limit, const std::filesystem::path& path);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> failure_;
  bool settled_ = false;
};

// How often the last picture is written again before a frame, so that a
// file of `fps` pictures a second keeps the frames' own timeline: frame
// timestamps more than one interval past the pictures written so far leave
// a gap (at most kMaxRepeats pictures at once); frames that come faster than
// the rate are each written once.
class RecordingGapFill {
 public:
  static constexpr std::uint64_t kMaxRepeats = 600;
  explicit RecordingGapFill(std::uint32_t fps)
      : interval_(std::chrono::nanoseconds(1'000'000'000) / (fps == 0 ? 1 : fps)) {}
  std::uint64_t repeats_before(std::chrono::steady_clock::time_point timestamp);

 private:
  std::chrono::nanoseconds interval_;
  std::optional<std::chrono::steady_clock::time_point> first_;
  std::uint64_t written_ = 0;
};

struct RecordingEncoder {
  OutputSettings output;
  RecordingSettings recording;
  std::string codec;
  std::optional<AudioSettings> audio;
  std::shared_ptr<RecordingStats> stats;

  // The ffmpeg arguments for writing to `path`.
  std::vector<std::string> ffmpeg_args(const std::filesystem::path& path) const;

  // The whole recording, on the calling thread (a blocking worker): starts
  // `ffmpeg`, writes every frame of the right length that arrives (and the
  // last one again where frames went missing, RecordingGapFill), and when
  // the channel closes lets ffmpeg finish the file. Returns `path`.
  // `start` (when given) hears of a failed start or an early end. A file left
  // empty is removed.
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
