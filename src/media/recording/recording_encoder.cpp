#include "media/recording/recording_encoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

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
#include "media/audio/sound_chain.hpp"
#include "media/ffmpeg/ffmpeg_log.hpp"
#include "media/recording/timed_picture_writer.hpp"
#include "platform/sys/folders.hpp"

namespace orvex {
namespace {

constexpr std::string_view kTarget = kEncoderLogTarget;

std::uint32_t even_extent(std::uint32_t v) { return v < 3 ? 2 : (v & ~std::uint32_t{1}); }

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

struct PreferredCodec {
  const char* codec;
  const char* description;
};

constexpr std::array<PreferredCodec, 7> kPreferredCodecs = {{
    {"h264_nvenc", "NVIDIA NVENC H.264 (hardware, NVIDIA GPUs)"},
    {"h264_qsv", "Intel QSV H.264 (hardware, Intel iGPU)"},
    {"h264_amf", "AMD AMF H.264 (hardware, AMD GPUs)"},
    {"libx264", "libx264 (software, universal)"},
    {"libx265", "libx265 HEVC (software, better compression)"},
    {"libvpx-vp9", "libvpx VP9 (software, good compatibility/compression)"},
    {"libaom-av1", "libaom AV1 (software, best compression)"},
}};

// Whether the file can be played: a container that opens with a video
// packet in it.
bool file_holds_a_picture(const std::filesystem::path& path) {
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return false;
  bool found = false;
  if (avformat_find_stream_info(format, nullptr) >= 0) {
    const int video = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    AVPacket* packet = av_packet_alloc();
    while (video >= 0 && packet && !found && av_read_frame(format, packet) >= 0) {
      found = packet->stream_index == video;
      av_packet_unref(packet);
    }
    av_packet_free(&packet);
  }
  avformat_close_input(&format);
  return found;
}

}  // namespace

std::uint64_t RecordingTimeline::slots_until(std::chrono::steady_clock::time_point t) const {
  if (t <= start_) return 0;
  return static_cast<std::uint64_t>((t - start_) / interval_);
}

std::optional<RecordingTimeline::Places> RecordingTimeline::place_of(std::chrono::steady_clock::time_point timestamp) {
  if (next_ == 0) {
    next_ = kLeadPlaces;
    return Places{0, kLeadPlaces};
  }
  // A picture that comes early (a burst) takes the next place, one far
  // behind its place is left out.
  const std::uint64_t own = slots_until(timestamp);
  if (next_ > own + kLatePlaces) return std::nullopt;
  const std::uint64_t place = std::max(own, next_);
  if (end_ && place >= *end_) return std::nullopt;
  next_ = place + 1;
  return Places{place, 1};
}

void RecordingTimeline::end_at(std::chrono::steady_clock::time_point until) {
  end_ = slots_until(until + interval_ / 2);
}

std::optional<std::uint64_t> RecordingTimeline::closing_place(std::chrono::steady_clock::time_point until) {
  const std::uint64_t wanted = slots_until(until + interval_ / 2);
  if (wanted <= next_) return std::nullopt;
  next_ = wanted;
  return wanted - 1;
}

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
  const AudioSettings chain = sound ? sound->chain_settings() : AudioSettings{};
  // The pictures come as NUT, each with its place: the stream's header says
  // its size, format and rate, so ffmpeg reads no pictures ahead to learn them.
  // The sound's format is given, too: probed, ffmpeg would first read about a
  // second of it, and the file would start that much later.
  std::vector<std::string> args = {"-nostdin", "-loglevel", "warning",
                                   "-probesize", "32", "-analyzeduration", "0", "-fpsprobesize", "0",
                                   "-f", "nut", "-i", "pipe:0",
                                   "-probesize", "32", "-analyzeduration", "0", "-f", "s16le", "-ar", std::to_string(RecordingSound::kRate), "-ch_layout",
                                   "stereo", "-thread_queue_size", "1024",
                                   "-i", fmt::format("pipe:{}", kSoundDescriptor),
                                   "-af", audio::sound_chain_text(chain, command_socket)};
  auto codec_args = recording_codec_args(codec, g.crf);
  args.insert(args.end(), codec_args.begin(), codec_args.end());
  // A keyframe every 2 s, as on air: every encoder takes the generic option.
  args.insert(args.end(), {"-g", std::to_string(2 * std::uint64_t{std::max<std::uint32_t>(g.fps, 1)})});
  // Each picture keeps its own time, on the grid of the rate: nothing is
  // repeated or dropped to fill it.
  args.insert(args.end(), {"-map", "0:v:0", "-r", std::to_string(g.fps), "-fps_mode", "passthrough", "-map", "1:a:0",
                           "-c:a", "aac", "-b:a", fmt::format("{}k", g.audio_kbps),
                           "-ar", "48000", "-ac", "2", "-flush_packets", "1"});
  // Written as it goes: an MP4 in fragments (a moov at the start, a fragment
  // at least every second), a Matroska file in clusters of one second, so a
  // file whose ffmpeg never got to its end plays up to there.
  if (g.mp4)
    args.insert(args.end(), {"-f", "mp4", "-movflags", "+frag_keyframe+empty_moov+default_base_moof",
                             "-frag_duration", "1000000"});
  else
    args.insert(args.end(), {"-f", "matroska", "-cluster_time_limit", "1000"});
  // The output file was made empty by recording_output_path to hold its
  // name, so ffmpeg may replace it.
  args.insert(args.end(), {"-y", path.string()});
  return args;
}

void RecordingStartWatch::failed(std::string cause) {
  {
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
    if (failure_) return fail(*failure_);
    std::error_code ec;
    const bool written = std::filesystem::file_size(path, ec) > 0 && !ec;
    if (written) {
      settled_ = true;
      return success();
    }
    if (std::chrono::steady_clock::now() >= until) {
      settled_ = true;
      return fail(fmt::format("The recording's file was not written within {} ms: {}", limit.count(), path.string()));
    }
    changed_.wait_until(lock, std::min(until, std::chrono::steady_clock::now() + 50ms));
  }
}

std::filesystem::path RecordingEncoder::run(std::filesystem::path path, FrameReceiver frames, const std::string& ffmpeg,
                                            std::shared_ptr<RecordingStartWatch> start) && {
  using namespace std::chrono_literals;
  const RecordingGeometry g = recording_geometry(output, recording);
  if (!stats) stats = std::make_shared<RecordingStats>();
  if (!control) control = std::make_shared<RecordingControl>(std::chrono::steady_clock::now());
  auto report = [&](std::string cause) {
    if (start) start->failed(std::move(cause));
  };
  auto give_up = [&](std::string cause) {
    log::error(kTarget, cause);
    release_recording_name(path);
    control->end_by_itself(cause);
    report(std::move(cause));
    frames.close();
    return path;
  };
  log::info(kTarget, "RecordingEncoder: {}x{} @ {}fps CRF={} → {}", g.width, g.height, g.fps, g.crf, path.string());
  // The sound goes through a pipe of its own, handed to ffmpeg as a descriptor.
  int sound_fds[2];
  if (::pipe2(sound_fds, O_CLOEXEC) != 0)
    return give_up(fmt::format("Recording sound input unavailable: {}", os_error_text(errno)));
  platform::sys::UniqueFd sound_read(sound_fds[0]), sound_write(sound_fds[1]);
  platform::sys::StdioSetup stdio{platform::sys::Stdio::pipe, platform::sys::Stdio::null, platform::sys::Stdio::pipe};
  stdio.passed = {sound_read.get()};
  // A new buffer for every raw picture it reads: it keeps what it frees.
  auto child = platform::sys::ChildProcess::start(ffmpeg, ffmpeg_args(path), stdio, platform::sys::ProcessGroup::inherit,
                                                  platform::sys::FreedMemory::kept);
  sound_read.reset();  // ffmpeg holds its own copy
  if (!child) return give_up(fmt::format("Failed to spawn recording ffmpeg: {}", child.message()));
  platform::sys::UniqueFd input = child->take_stdin();
  if (!input) {
    (void)child->kill();
    (void)child->wait();
    return give_up("Recording ffmpeg stdin unavailable");
  }
  log::info(kTarget, "RecordingEncoder running (pid {})", child->id());

  // ffmpeg's error output goes to the log; its end is ffmpeg's end, which the
  // start hears of with the last error line as the cause.
  struct Cause {
    FfmpegEndCause lines;
    std::atomic<bool> ended{false};
    std::string why() const { return lines.why(); }
  };
  auto cause = std::make_shared<Cause>();
  auto err_fd = std::make_shared<platform::sys::UniqueFd>(child->take_stderr());
  auto log_thread = NamedThread::spawn("orvex-rec-log", 0, [err_fd, cause, start] {
    constexpr std::string_view kPrefix = "[ffmpeg] ";
    ffmpeg_log_thread(std::move(*err_fd), std::string(), [&](const FfmpegLogLine& line) {
      std::string_view bare = line.message;
      bare.remove_prefix(std::min(bare.size(), kPrefix.size()));
      cause->lines.note(line.message, bare, line.level == log::Level::warn);
    });
    cause->ended.store(true);
    const std::string why = cause->why();
    if (start) start->failed(why.empty() ? "Recording ffmpeg ended at once" : "Recording ffmpeg failed: " + why);
  });
  if (!log_thread) log::warn(kTarget, "Could not start the recording's log reader: {}", log_thread.message());
  // The sound: the captured programme sound, or silence, by the wall clock.
  auto silent = sound ? sound : std::make_shared<RecordingSound>(nullptr, std::nullopt, std::string());
  auto sound_thread = NamedThread::spawn(
      "orvex-rec-sound", 0,
      [silent, control = control, pipe = std::make_shared<platform::sys::UniqueFd>(std::move(sound_write))] {
        silent->write(std::move(*pipe), *control);
      });
  if (!sound_thread) log::warn(kTarget, "Could not start the recording's sound: {}", sound_thread.message());

  const std::size_t frame_bytes = g.frame_bytes();
  RecordingTimeline timeline(g.fps, control->start());
  std::optional<CaptureFrame> last;
  std::string stalled;
  bool failed = false;
  // The stream's header goes out at once; ffmpeg reads it while it opens.
  std::optional<TimedPictureWriter> pictures;
  if (auto opened = TimedPictureWriter::open(input.get(), g.width, g.height, g.fps)) {
    pictures.emplace(std::move(*opened));
  } else {
    log::error(kTarget, "RecordingEncoder: {} — stopping recording", opened.message());
    failed = true;
  }
  // The file must grow while pictures go in; a full disk leaves ffmpeg
  // taking pictures with nothing reaching the file. The count leaves room
  // for the pictures an encoder holds before its first output.
  const std::uint64_t growth_pictures = std::max<std::uint64_t>(4 * std::uint64_t{g.fps}, 120);
  std::uintmax_t file_bytes = 0;
  auto grew_at = std::chrono::steady_clock::now();
  std::uint64_t written_at_growth = 0;
  auto checked_at = grew_at;
  auto written_at = grew_at;
  auto write_picture = [&](const CaptureFrame& picture, RecordingTimeline::Places places) {
    for (std::uint64_t i = 0; i < places.count && !failed; ++i) {
      if (auto sent = pictures->write(picture.data->data(), frame_bytes, places.from + i); !sent) {
        failed = true;
        log::error(kTarget, "RecordingEncoder: ffmpeg write error ({}) — stopping recording", sent.message());
        return;
      }
      stats->frames_written.fetch_add(1);
    }
    written_at = std::chrono::steady_clock::now();
  };
  // The next picture to write: a waiting newer one replaces one that is too
  // far behind, so a slow ffmpeg gets the programme of now.
  auto newest_in_time = [&](CaptureFrame frame) {
    while (std::chrono::steady_clock::now() - frame.timestamp > kMostBehind) {
      auto newer = frames.try_recv();
      if (!newer.value) break;
      stats->frames_dropped.fetch_add(1);
      frame = std::move(*newer.value);
    }
    return frame;
  };
  // A channel closed without a stop ends the file with its last picture.
  bool pad_to_stop = true;
  while (!failed) {
    if (control->abandoned() || cause->ended.load()) break;
    auto got = frames.recv_timeout(100ms);
    if (got.status == RecvStatus::closed) {
      log::info(kTarget, "RecordingEncoder: channel closed, flushing");
      if (!control->stop_time()) {
        control->request_stop(std::chrono::steady_clock::now());
        pad_to_stop = false;
      }
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    // A stop, even one asked for while the engine was busy, ends the places
    // at once: neither a picture nor the last one again goes past it.
    const std::optional<std::chrono::steady_clock::time_point> stop = control->stop_time();
    if (stop) timeline.end_at(*stop);
    if (got.value) {
      CaptureFrame frame = newest_in_time(std::move(*got.value));
      if (!frame.data || frame.data->size() != frame_bytes) {
        stats->frames_dropped.fetch_add(1);
        continue;
      }
      // Pictures composed after the stop are not part of the file.
      if (stop && frame.timestamp > *stop) continue;
      const std::optional<RecordingTimeline::Places> places = timeline.place_of(frame.timestamp);
      if (!places) {
        stats->frames_dropped.fetch_add(1);
        continue;
      }
      write_picture(frame, *places);
      last = std::move(frame);
    } else if (last && now - written_at >= 1s) {
      // Nothing came for a while: the last picture again, so that the file
      // goes on growing through a still moment.
      if (auto places = timeline.place_of(now - 200ms)) write_picture(*last, *places);
    }
    if (failed) break;
    if (now - checked_at >= 1s) {
      checked_at = now;
      std::error_code ec;
      const std::uintmax_t size = std::filesystem::file_size(path, ec);
      const std::uint64_t written = stats->frames_written.load();
      if (!ec && size > file_bytes) {
        file_bytes = size;
        grew_at = now;
        written_at_growth = written;
      } else if (now - grew_at > 8s && written > written_at_growth + growth_pictures) {
        stalled = fmt::format("the file stopped growing at {} bytes", file_bytes);
        (void)child->kill();
        break;
      }
    }
  }
  // The stop: the last picture once more at the stop time.
  if (pad_to_stop && !failed && stalled.empty() && !cause->ended.load() && last && !control->abandoned())
    if (auto stop = control->stop_time())
      if (auto place = timeline.closing_place(*stop)) write_picture(*last, {*place, 1});
  // The sound ends where the pictures do.
  control->set_file_end(timeline.end());
  if (pictures && !failed && !control->abandoned()) (void)pictures->finish();
  frames.close();
  input.reset();
  if (control->abandoned()) (void)child->kill();
  auto status = child->wait();
  if (log_thread) log_thread->join();
  const bool by_itself = !control->stop_time().has_value();
  if (by_itself) {
    std::string why = stalled;
    if (why.empty()) {
      const std::string line = cause->why();
      why = fmt::format("ffmpeg {}{}", status ? process_end_words(*status) : std::string("ended (no status)"),
                        line.empty() ? std::string() : ": " + line);
    }
    // A file cut short plays up to its last whole cluster or fragment; one
    // that got none holds nothing to play and goes.
    if (!file_holds_a_picture(path)) {
      std::error_code ec;
      if (std::filesystem::remove(path, ec)) why += "; the file held no picture yet and was removed";
    }
    log::error(kTarget, "Recording stopped: {} → {}", why, path.string());
    control->end_by_itself(why);
  }
  if (sound_thread) sound_thread->join();
  if (!status)
    log::warn(kTarget, "RecordingEncoder: wait error: {}", status.message());
  else if (!status->success())
    log::warn(kTarget, "RecordingEncoder: ffmpeg exited: {}", exit_status_words(*status));
  else
    log::info(kTarget, "RecordingEncoder: ffmpeg exited cleanly");
  log::info(kTarget, "Recording done — {} frames, {} dropped → {}", stats->frames_written.load(),
            stats->frames_dropped.load(), path.string());
  if (control->abandoned()) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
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
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[64];
  std::size_t n = std::strftime(stamp, sizeof stamp, "ORVEX_%Y-%m-%d_%H-%M-%S", &local);
  std::string name(stamp, n);
  if (suffix > 1) name += fmt::format("-{}", suffix);
  name += recording.format == "mp4" ? ".mp4" : ".mkv";
  return name;
}

void release_recording_name(const std::filesystem::path& path) {
  // Only the empty placeholder of the name goes; a file with content stays.
  std::error_code ec;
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
  if (status.code) {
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
  if (!wanted.empty() && available(wanted)) return wanted;
  for (const PreferredCodec& row : kPreferredCodecs) {
    if (available(row.codec)) {
      log::info(kTarget, "Selected codec: {} — {}", row.codec, row.description);
      return row.codec;
    }
  }
  log::warn(kTarget, "No preferred codecs found, using fallback libx264");
  return "libx264";
}

}  // namespace orvex
