// The recording encoder: a second ffmpeg of its own that reads the
// programme's 4:2:0 pictures from the recording channel on its standard
// input, each stamped with its place by the wall clock from the press
// (TimedPictureWriter), and the programme's sound (RecordingSound) through a
// pipe it is handed as descriptor 3, and writes a Matroska file (clusters
// of one second) or a fragmented MP4, so that a file whose studio went away
// plays up to that moment.
//
// The encoder runs on the blocking thread "orvex-recording"; its ffmpeg's
// error output goes into the log on "orvex-rec-log" and the sound writer is
// "orvex-rec-sound". ffmpeg reads no pictures ahead to learn the stream and
// keeps each picture's time ("-fps_mode passthrough" on the grid of the
// rate), so it repeats or drops nothing, and writes each packet out at once
// ("-flush_packets 1"). An end by itself (ffmpeg ended, or the file
// did not grow for 8 s while pictures went in, as on a full disk: ffmpeg is
// killed) is logged "Recording stopped: <reason> → <path>" and told once to
// the engine's recording end hook.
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
#include "media/recording/recording_channel.hpp"
#include "media/recording/recording_sound.hpp"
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
  // One 4:2:0 picture (the recording channel's pictures).
  std::size_t frame_bytes() const { return recording_picture_bytes(width, height); }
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

// The places of a file of `fps` pictures a second, counted by the wall clock
// from `start` (the press). Each picture takes the place of its moment, so a
// slow moment shows the last picture longer rather than shortening the file.
// The first picture shows from the press on: it takes the first kLeadPlaces
// places one after another (an H.264 encoder with B-frames derives its
// decoding delay from the first pictures' times, and a gap among them would
// shift the whole file). Pictures that come faster than the rate take the
// next places, up to kLatePlaces behind their own; a picture later than that
// (a backlog after a stall) is left out.
class RecordingTimeline {
 public:
  static constexpr std::uint64_t kLatePlaces = 2;
  static constexpr std::uint64_t kLeadPlaces = 4;
  // The places a picture is written at: `count` of them from `from` on.
  struct Places {
    std::uint64_t from = 0;
    std::uint64_t count = 1;
    bool operator==(const Places&) const = default;
  };
  RecordingTimeline(std::uint32_t fps, std::chrono::steady_clock::time_point start)
      : interval_(std::chrono::nanoseconds(1'000'000'000) / (fps == 0 ? 1 : fps)), start_(start) {}
  // The places of a picture taken at `timestamp`; none when it is left out.
  std::optional<Places> place_of(std::chrono::steady_clock::time_point timestamp);
  // The stop at `until`: no picture takes a place from there on (to the
  // nearest place), so that a burst just before it cannot carry the pictures
  // past the sound's end.
  void end_at(std::chrono::steady_clock::time_point until);
  // Where the last picture goes again so that the file lasts until `until`
  // (to the nearest place); none when the places so far reach it.
  std::optional<std::uint64_t> closing_place(std::chrono::steady_clock::time_point until);
  // The places taken so far: the file's length in intervals.
  std::uint64_t length() const { return next_; }
  // The moment the places so far reach.
  std::chrono::steady_clock::time_point end() const { return start_ + interval_ * static_cast<std::int64_t>(next_); }

 private:
  std::uint64_t slots_until(std::chrono::steady_clock::time_point t) const;
  std::chrono::nanoseconds interval_;
  std::chrono::steady_clock::time_point start_;
  std::uint64_t next_ = 0;
  std::optional<std::uint64_t> end_;  // the first place after the stop
};

struct RecordingEncoder {
  static constexpr std::chrono::milliseconds kMostBehind{1000};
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

  // The descriptor ffmpeg reads the sound from.
  static constexpr int kSoundDescriptor = 3;
  // The ffmpeg arguments for writing to `path`, the pictures read from
  // standard input and the sound from kSoundDescriptor.
  std::vector<std::string> ffmpeg_args(const std::filesystem::path& path) const;

  // The whole recording, on the calling thread (a blocking worker): starts
  // `ffmpeg` and the sound's writer, writes each picture of the right length
  // once at its place by the wall clock (RecordingTimeline; while ffmpeg
  // takes pictures slower than they come, the channel stays full and the
  // pipeline drops the newest, and a picture more than kMostBehind old is
  // left out for a newer one, so the writer never falls far behind), and once
  // the channel closes writes the last picture at the stop time and lets
  // ffmpeg finish the file.
  // An ffmpeg that ends by itself, or a file that stops growing while
  // pictures go in, ends the recording by itself (RecordingControl, logged
  // with the reason). Returns `path`. `start` (when given) hears of a failed
  // start or an early end. A file left empty is removed, as is the file of an
  // abandoned start.
  std::filesystem::path run(std::filesystem::path path, FrameReceiver frames, const std::string& ffmpeg,
                            std::shared_ptr<RecordingStartWatch> start = nullptr) &&;
};

// The folder of the recordings: `output_dir` as stored when it is not blank,
// else <the user's videos folder>/Orvex. The videos folder is the XDG one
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
