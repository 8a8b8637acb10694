/*
 * Records raw pictures from a channel into a video file by running ffmpeg as a child process and
 * writing the pictures to its standard input. The settings are first reduced to a bounded
 * geometry, from which both the argument list and the expected picture length follow. The main
 * loop runs until the channel closes or a write fails, repeating the last picture where time was
 * lost, then closes the pipe and waits for the child. Meanwhile a helper thread reads ffmpeg's
 * error output and hands the cause of its end to the start watch. File names are reserved on disk
 * as empty files and given back when nothing was written to them.
 */
#include "media/recording_encoder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <system_error>

#include "base/log.hpp"
#include "base/named_thread.hpp"
#include "base/os_error.hpp"
#include "media/pipeline/ffmpeg_log.hpp"
#include "platform/sys/folders.hpp"

namespace orvex {
namespace {

constexpr std::string_view kTarget = kEncoderLogTarget;

// Rounds down to an even number with a floor of 2, as 4:2:0 halves both sides: 0 and 1 give 2,
// 1081 gives 1080.
std::uint32_t even_extent(std::uint32_t v) { return v < 3 ? 2 : (v & ~std::uint32_t{1}); }

// Shortest text that reads back as the same float, never with an exponent.
std::string plain_float(float value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc{}) return "0";
  std::string text(buffer, end);
  // Negative zero prints with its sign, which is dropped here.
  if (text == "-0") text = "0";
  return text;
}

// Tests the UTF-8 sequence that starts at byte i and sets width to its length only on a match: E2
// 80 83 gives 3. Bytes past the end read as 0, so a sequence cut short never matches.
bool is_unicode_space(std::string_view s, std::size_t i, std::size_t& width) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) {
    width = 1;
    return true;
  }
  // U+0085, U+00A0 and the spaces of the General Punctuation block, U+3000.
  auto next = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  if (c == 0xc2 && (next(1) == 0x85 || next(1) == 0xa0)) {
    width = 2;
    return true;
  }
  if (c == 0xe1 && next(1) == 0x9a && next(2) == 0x80) {
    width = 3;
    return true;
  }
  if (c == 0xe2 && next(1) == 0x80 && ((next(2) >= 0x80 && next(2) <= 0x8a) || next(2) == 0xa8 || next(2) == 0xa9 ||
                                       next(2) == 0xaf)) {
    width = 3;
    return true;
  }
  if (c == 0xe2 && next(1) == 0x81 && next(2) == 0x9f) {
    width = 3;
    return true;
  }
  if (c == 0xe3 && next(1) == 0x80 && next(2) == 0x80) {
    width = 3;
    return true;
  }
  return false;
}

// Whether the text is nothing but white space.
bool is_blank(std::string_view s) {
  // Stepping by the whole width keeps i on the start of a character. An empty text counts as
  // blank.
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t width = 0;
    if (!is_unicode_space(s, i, width)) return false;
    i += width;
  }
  return true;
}

std::string trim_ascii_space(std::string_view s) {
  auto space = [](char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// After a failure part of the data may already be in the pipe, so the same picture cannot simply
// be sent again: raw video has no marks by which the reader could find the next picture.
Result<void> write_all(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(os_error_text(n < 0 ? errno : EPIPE));
    done += static_cast<std::size_t>(n);
  }
  return success();
}

struct PreferredCodec {
  const char* codec;
  const char* description;
};

// The order is the preference: the first available row wins, so hardware encoders come before
// software ones.
constexpr std::array<PreferredCodec, 7> kPreferredCodecs = {{
    {"h264_nvenc", "NVIDIA NVENC H.264 (hardware, NVIDIA GPUs)"},
    {"h264_qsv", "Intel QSV H.264 (hardware, Intel iGPU)"},
    {"h264_amf", "AMD AMF H.264 (hardware, AMD GPUs)"},
    {"libx264", "libx264 (software, universal)"},
    {"libx265", "libx265 HEVC (software, better compression)"},
    {"libvpx-vp9", "libvpx VP9 (software, good compatibility/compression)"},
    {"libaom-av1", "libaom AV1 (software, best compression)"},
}};

}  // namespace

// Turns a timestamp into a place counted from the first frame; written_ is the next free place. At
// 10 fps with 3 pictures written, a frame at 0.55 s has place 5, so 2 repeats fill places 3 and 4
// and written_ becomes 6. The count changes here, before anything is written, so call this exactly
// once for each accepted frame.
std::uint64_t RecordingGapFill::repeats_before(std::chrono::steady_clock::time_point timestamp) {
  if (!first_) {
    first_ = timestamp;
    written_ = 1;
    return 0;
  }
  // The picture's place on the file's timeline; a frame that comes early
  // (a burst) takes the next place.
  const auto since = timestamp - *first_;
  // A timestamp before the first one gives place 0; a negative quotient cast to unsigned would be
  // a huge place.
  const std::uint64_t place =
      since.count() <= 0 ? 0 : static_cast<std::uint64_t>(since / interval_);
  // The cap bounds how long one frame can hold up the loop. What remains of a longer gap is not
  // lost: written_ still lags behind, so the next frame asks for more repeats.
  const std::uint64_t repeats = place > written_ ? std::min(place - written_, kMaxRepeats) : 0;
  written_ += repeats + 1;
  return repeats;
}

// Both the ffmpeg arguments and the length check in run() take their numbers from here, so the
// size announced to ffmpeg and the size accepted from the channel agree.
RecordingGeometry recording_geometry(const OutputSettings& output, const RecordingSettings& recording) {
  RecordingGeometry g;
  g.width = even_extent(output.width);
  g.height = even_extent(output.height);
  g.fps = output.fps == 0 ? 1 : output.fps;
  g.crf = std::min<std::uint32_t>(recording.quality_crf, 51);
  g.audio_kbps = std::max<std::uint32_t>(output.audio_bitrate, 128);
  g.mp4 = recording.format == "mp4";
  return g;
}

// ffmpeg applies the filters from left to right, so the order of these steps is part of the sound:
// gain changes what reaches the gate, and the gate what reaches the compressor. The gate is added
// unconditionally, so the text is never empty.
std::string recording_audio_filter_chain(const AudioSettings& audio) {
  std::vector<std::string> filters;
  // Mute wins over gain, and a gain of practically 0 dB adds no filter. A gain of 30 is clamped
  // and gives volume=24dB.
  if (audio.mute)
    filters.push_back("volume=0");
  else if (std::fabs(audio.gain_db) > std::numeric_limits<float>::epsilon())
    filters.push_back(fmt::format("volume={}dB", plain_float(std::clamp(audio.gain_db, -60.0f, 24.0f))));
  const AudioFilters& f = audio.filters;
  if (f.noise_suppression) filters.push_back("afftdn=nf=-28");
  filters.push_back(fmt::format("agate=threshold={}dB:ratio=8:attack=20:release=250",
                                plain_float(std::clamp(f.noise_gate_db, -80.0f, -5.0f))));
  if (f.compressor) filters.push_back("acompressor=threshold=-18dB:ratio=4:attack=5:release=80");
  if (f.expander) filters.push_back("compand=attacks=0:decays=0.2:points=-90/-90|-35/-45|0/0");
  if (f.limiter) filters.push_back("alimiter=limit=0.89");
  if (f.eq_preset == "warm")
    filters.push_back("equalizer=f=180:t=q:w=1.0:g=2");
  else if (f.eq_preset == "clarity")
    filters.push_back("equalizer=f=3200:t=q:w=1.2:g=3");
  else if (f.eq_preset == "broadcast")
    filters.push_back("highpass=f=80,lowpass=f=14000");
  return fmt::format("{}", fmt::join(filters, ","));
}

// The quality number goes under a different option in different encoders (-crf, -cq,
// -global_quality), while h264_videotoolbox gets a fixed value and ignores crf.
std::vector<std::string> recording_codec_args(const std::string& codec, std::uint32_t crf) {
  const std::string q = std::to_string(crf);
  // 4:2:0 in the form each encoder takes (RGB input would otherwise become
  // 4:4:4, which most players cannot play).
  if (codec == "libx265") return {"-c:v", "libx265", "-preset", "fast", "-crf", q, "-pix_fmt", "yuv420p"};
  if (codec == "h264_nvenc") return {"-c:v", "h264_nvenc", "-preset", "p4", "-cq", q, "-pix_fmt", "yuv420p"};
  if (codec == "h264_qsv")
    return {"-c:v", "h264_qsv", "-preset", "medium", "-global_quality", q, "-pix_fmt", "nv12"};
  if (codec == "h264_videotoolbox") return {"-c:v", "h264_videotoolbox", "-q:v", "65", "-pix_fmt", "nv12"};
  return {"-c:v", "libx264", "-preset", "fast", "-crf", q, "-pix_fmt", "yuv420p", "-profile:v", "high"};
}

std::vector<std::string> RecordingEncoder::ffmpeg_args(const std::filesystem::path& path) const {
  const RecordingGeometry g = recording_geometry(output, recording);
  // Options ahead of an -i describe that input. The pipe carries bare pixels without a header, so
  // the format and size given here must match the bytes run() writes: 1280x720 in RGBA is 3686400
  // bytes a picture.
  std::vector<std::string> args = {"-loglevel", "warning",
                                   "-f", "rawvideo", "-pixel_format", "rgba",
                                   "-video_size", fmt::format("{}x{}", g.width, g.height),
                                   "-framerate", std::to_string(g.fps), "-i", "pipe:0",
                                   "-f", "lavfi", "-i", "anullsrc=channel_layout=stereo:sample_rate=48000"};
  if (audio) args.insert(args.end(), {"-af", recording_audio_filter_chain(*audio)});
  auto codec_args = recording_codec_args(codec, g.crf);
  args.insert(args.end(), codec_args.begin(), codec_args.end());
  // The maps name the inputs by their order above: 0 is the picture pipe, 1 the silent source.
  args.insert(args.end(), {"-map", "0:v:0", "-map", "1:a:0", "-c:a", "aac", "-b:a", fmt::format("{}k", g.audio_kbps),
                           "-ar", "48000", "-ac", "2"});
  // The container is named outright instead of being inferred from the file's extension. For MP4,
  // faststart moves the index to the front once encoding is over, so ffmpeg still has work to do
  // after its input ends.
  if (g.mp4)
    args.insert(args.end(), {"-f", "mp4", "-movflags", "+faststart"});
  else
    args.insert(args.end(), {"-f", "matroska"});
  // The silent input never ends: the file ends with the video. The output
  // file was made empty by recording_output_path to hold its name, so ffmpeg
  // may replace it.
  args.insert(args.end(), {"-shortest", "-y", path.string()});
  return args;
}

void RecordingStartWatch::failed(std::string cause) {
  {
    // Once wait() has settled the start as successful, a later report changes nothing. The lock is
    // released before the notification so that the woken waiter can take it at once.
    std::lock_guard lock(mutex_);
    if (settled_) return;
    settled_ = true;
    failure_ = std::move(cause);
  }
  changed_.notify_all();
}

Result<void> RecordingStartWatch::wait(std::chrono::milliseconds limit, const std::filesystem::path& path) {
  using namespace std::chrono_literals;
  const auto until = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mutex_);
  for (;;) {
    // Looked at before the file, so an ffmpeg that wrote a little and then died within the limit
    // still counts as failed.
    if (failure_) return fail(*failure_);
    std::error_code ec;
    // On an error file_size returns the largest value, which is above 0, so the error code has to
    // be checked as well.
    const bool written = std::filesystem::file_size(path, ec) > 0 && !ec;
    if (written || std::chrono::steady_clock::now() >= until) {
      settled_ = true;
      return success();
    }
    // A growing file wakes nobody, so its size is polled at least every 50 ms, while a reported
    // failure ends the wait early. A spurious wake only repeats the checks.
    changed_.wait_until(lock, std::min(until, std::chrono::steady_clock::now() + 50ms));
  }
}

std::filesystem::path RecordingEncoder::run(std::filesystem::path path, FrameReceiver frames, const std::string& ffmpeg,
                                            std::shared_ptr<RecordingStartWatch> start) && {
  const RecordingGeometry g = recording_geometry(output, recording);
  if (!stats) stats = std::make_shared<RecordingStats>();
  auto report = [&](std::string cause) {
    if (start) start->failed(std::move(cause));
  };
  log::info(kTarget, fmt::format("RecordingEncoder: {}x{} @ {}fps CRF={} → {}", g.width, g.height, g.fps, g.crf,
                                 path.string()));
  auto child = platform::sys::ChildProcess::start(ffmpeg, ffmpeg_args(path), {platform::sys::Stdio::pipe, platform::sys::Stdio::null,
                                                                    platform::sys::Stdio::pipe});
  if (!child) {
    log::error(kTarget, fmt::format("Failed to spawn recording ffmpeg: {}", child.message()));
    // The empty file goes before the failure is reported, so whoever waits for the start no longer
    // finds it.
    release_recording_name(path);
    report(fmt::format("Failed to spawn recording ffmpeg: {}", child.message()));
    return path;
  }
  platform::sys::UniqueFd input = child->take_stdin();
  // ffmpeg is already running at this point, so it is killed and then reaped before its file name
  // is given back.
  if (!input) {
    log::error(kTarget, "Recording ffmpeg stdin unavailable");
    (void)child->kill();
    (void)child->wait();
    release_recording_name(path);
    report("Recording ffmpeg stdin unavailable");
    return path;
  }
  log::info(kTarget, fmt::format("RecordingEncoder running (pid {})", child->id()));

  // ffmpeg's error output goes to the log; its end is ffmpeg's end, which the
  // start hears of with the last error line as the cause.
  struct Cause {
    // Guards both texts, which the line callback writes and the end of the log thread reads.
    std::mutex mutex;
    std::string last_error, last;
  };
  auto cause = std::make_shared<Cause>();
  auto err_fd = std::make_shared<platform::sys::UniqueFd>(child->take_stderr());
  auto log_thread = NamedThread::spawn("orvex-rec-log", 0, [err_fd, cause, start] {
    ffmpeg_log_thread(std::move(*err_fd), std::string(), [&](const FfmpegLogLine& line) {
      std::lock_guard lock(cause->mutex);
      cause->last = line.message;
      // A line of warn level is kept apart from the latest line of any level, so that lesser
      // output following it does not hide the likely cause.
      if (line.level == log::Level::warn) cause->last_error = line.message;
    });
    std::string why;
    {
      std::lock_guard lock(cause->mutex);
      why = !cause->last_error.empty() ? cause->last_error : cause->last;
    }
    // Reached at a normal end too; by then the start has usually settled and the watch ignores the
    // report.
    if (start) start->failed(why.empty() ? "Recording ffmpeg ended at once" : "Recording ffmpeg failed: " + why);
  });
  if (!log_thread) log::warn(kTarget, fmt::format("Could not start the recording's log reader: {}", log_thread.message()));

  const std::size_t frame_bytes = g.frame_bytes();
  // ffmpeg times the file by its declared rate alone: where frames went
  // missing (dropped on the way, a pipeline rebuild), the last picture is
  // written again so that the file lasts as long as the recording.
  RecordingGapFill gaps(g.fps);
  std::optional<CaptureFrame> last;
  bool failed = false;
  for (;;) {
    std::optional<CaptureFrame> frame = frames.recv();
    if (!frame) {
      log::info(kTarget, "RecordingEncoder: channel closed, flushing");
      break;
    }
    // A picture of another length would shift all the pictures after it in the pipe. It is skipped
    // before the gap count sees it, so its place is filled by a repeat when the next good frame
    // arrives late enough.
    if (!frame->data || frame->data->size() != frame_bytes) {
      stats->frames_dropped.fetch_add(1);
      continue;
    }
    // The very first frame asks for no repeats, so last is set whenever one is due. A failed
    // repeat ends this loop and then the recording.
    for (std::uint64_t repeat = gaps.repeats_before(frame->timestamp); repeat > 0 && last && !failed; --repeat)
      failed = !write_all(input.get(), last->data->data(), frame_bytes);
    if (failed || !write_all(input.get(), frame->data->data(), frame_bytes)) {
      log::error(kTarget, "RecordingEncoder: ffmpeg write error — stopping recording");
      break;
    }
    // Repeats are not counted, so the file can hold more pictures than this number.
    stats->frames_written.fetch_add(1);
    last = std::move(frame);
  }

  // Closing the pipe is how ffmpeg learns that the pictures are over. It has to come before the
  // wait, or each side would wait for the other.
  input.reset();
  auto status = child->wait();
  // Joined once the child has ended, so the last lines of its output have been handled before the
  // outcome is logged.
  if (log_thread) log_thread->join();
  if (!status)
    log::warn(kTarget, fmt::format("RecordingEncoder: wait error: {}", status.message()));
  else if (!status->success())
    log::warn(kTarget, fmt::format("RecordingEncoder: ffmpeg exited: {}", exit_status_words(*status)));
  else
    log::info(kTarget, "RecordingEncoder: ffmpeg exited cleanly");
  log::info(kTarget, fmt::format("Recording done — {} frames, {} dropped → {}", stats->frames_written.load(),
                                 stats->frames_dropped.load(), path.string()));
  frames.close();
  // A recording that never got a picture leaves no empty file behind.
  release_recording_name(path);
  return path;
}

std::filesystem::path recording_folder(const RecordingSettings& recording) {
  if (!is_blank(recording.output_dir)) return std::filesystem::path(recording.output_dir);
  return platform::sys::videos_folder() / "Orvex";
}

std::string recording_file_name(const RecordingSettings& recording, std::chrono::system_clock::time_point when,
                                unsigned suffix) {
  // localtime_r fills the caller's own tm, whereas localtime shares one buffer between threads.
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[64];
  std::size_t n = std::strftime(stamp, sizeof stamp, "ORVEX_%Y-%m-%d_%H-%M-%S", &local);
  std::string name(stamp, n);
  // Suffixes 0 and 1 both give the plain name.
  if (suffix > 1) name += fmt::format("-{}", suffix);
  name += recording.format == "mp4" ? ".mp4" : ".mkv";
  return name;
}

void release_recording_name(const std::filesystem::path& path) {
  // Only the empty placeholder of the name goes; a file with content stays.
  std::error_code ec;
  // If the size cannot be read, file_size returns its largest value rather than 0, so a file in
  // doubt is kept.
  if (std::filesystem::is_regular_file(path, ec) && std::filesystem::file_size(path, ec) == 0)
    std::filesystem::remove(path, ec);
}

std::filesystem::path recording_output_path(const RecordingSettings& recording,
                                            std::chrono::system_clock::time_point when) {
  const std::filesystem::path folder = recording_folder(recording);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  for (unsigned suffix = 1; suffix < 1000; ++suffix) {
    std::filesystem::path path = folder / recording_file_name(recording, when, suffix);
    // O_EXCL makes the test for a free name and its creation one step, so two recordings cannot
    // both get it. The descriptor is closed at once because only the name is needed; ffmpeg opens
    // the file by its path.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    // Anything but a taken name (no folder, no permission) shows in ffmpeg's
    // own failure; the first name is as good as any then.
    if (errno != EEXIST) return folder / recording_file_name(recording, when, 1);
  }
  return folder / recording_file_name(recording, when, 1);
}

std::string exit_status_words(const platform::sys::ExitStatus& status) {
  // An exit code is looked for before a signal, and a status with neither reads as unknown.
  if (status.code) {
    // Made unsigned so that a negative code shows its bits: -1 reads 0xffffffff.
    const auto code = static_cast<std::uint32_t>(*status.code);
    if (code & 0x80000000u) return fmt::format("exit code: 0x{:x}", code);
    return fmt::format("exit code: {}", code);
  }
  if (status.signal) return fmt::format("signal {}", *status.signal);
  return "exit code: unknown";
}

std::string choose_recording_codec(const std::string& encoder_setting,
                                   const std::function<bool(const std::string& codec)>& available) {
  std::string wanted = trim_ascii_space(encoder_setting);
  // The setting need not be in the table: any encoder name that available accepts is taken as it
  // is. An empty setting goes straight to the table.
  if (!wanted.empty() && available(wanted)) return wanted;
  for (const PreferredCodec& row : kPreferredCodecs) {
    if (available(row.codec)) {
      log::info(kTarget, fmt::format("Selected codec: {} — {}", row.codec, row.description));
      return row.codec;
    }
  }
  // Reached only when available has refused all the rows, libx264 among them; the name is returned
  // all the same, so the caller never gets an empty codec.
  log::warn(kTarget, "No preferred codecs found, using fallback libx264");
  return "libx264";
}

}  // namespace orvex
