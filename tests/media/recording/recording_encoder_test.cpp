// The recording encoder: derived values, the command line, the file names
// and the feed loop against a real ffmpeg.
#include "media/recording/recording_encoder.hpp"
#include "media/audio/sound_chain.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <nlohmann/json.hpp>

#include <ctime>
#include <fmt/format.h>

#include <future>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <fstream>

#include "support/log_capture.hpp"
#include "support/eventually.hpp"
#include "support/recording_probe.hpp"
#include "platform/sys/folders.hpp"
#include "support/support.hpp"
#include "support/listening_sockets.hpp"
#include "support/live_ffmpeg.hpp"

namespace orvex {
namespace {

using namespace std::chrono_literals;

// The 6000 is a video bitrate; it does not appear in the expected ffmpeg lines below, where
// quality comes from the recording's own setting.
OutputSettings output_of(std::uint32_t w, std::uint32_t h, std::uint8_t fps, std::uint32_t audio = 160) {
  return {w, h, fps, 6000, audio, "libx264"};
}

TEST(RecordingGeometry, SizesRateQualityAndContainer) {
  struct Case {
    OutputSettings output;
    RecordingSettings recording;
    RecordingGeometry want;
  };
  // The first row pushes each value to a limit: width 1 rises to 2, height 1281 drops to the even
  // 1280 (4:2:0 pictures need even sides), rate 0 becomes 1, quality 60 is held at 51 and 96 kbps
  // of sound rises to 128. The second shows that "MP4" in capitals does not count as mp4 and that
  // quality 0 is kept.
  const Case cases[] = {
      {output_of(1, 1281, 0, 96), {"", "mp4", 60}, {2, 1280, 1, 51, 128, true}},
      {output_of(2, 720, 30, 160), {"", "MP4", 0}, {2, 720, 30, 0, 160, false}},
      {output_of(1920, 1080, 60, 128), {"", "mkv", 23}, {1920, 1080, 60, 23, 128, false}},
  };
  for (const auto& c : cases) {
    RecordingGeometry g = recording_geometry(c.output, c.recording);
    EXPECT_EQ(g.width, c.want.width);
    EXPECT_EQ(g.height, c.want.height);
    EXPECT_EQ(g.fps, c.want.fps);
    EXPECT_EQ(g.crf, c.want.crf);
    EXPECT_EQ(g.audio_kbps, c.want.audio_kbps);
    EXPECT_EQ(g.mp4, c.want.mp4) << c.recording.format;
  }
}

TEST(RecordingCommandLine, CodecTableAndTheWholeLine) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(recording_codec_args("libx265", 20),
            (Args{"-c:v", "libx265", "-preset", "fast", "-crf", "20", "-pix_fmt", "yuv420p"}));
  EXPECT_EQ(recording_codec_args("h264_nvenc", 20),
            (Args{"-c:v", "h264_nvenc", "-preset", "p4", "-cq", "20", "-pix_fmt", "yuv420p"}));
  EXPECT_EQ(recording_codec_args("h264_qsv", 20),
            (Args{"-c:v", "h264_qsv", "-preset", "medium", "-global_quality", "20", "-pix_fmt", "nv12"}));
  // This encoder takes its quality on a scale of its own: a setting of 20 becomes 65 here, while
  // the encoders above get the 20 itself.
  EXPECT_EQ(recording_codec_args("h264_videotoolbox", 20),
            (Args{"-c:v", "h264_videotoolbox", "-q:v", "65", "-pix_fmt", "nv12"}));
  const Args x264 = {"-c:v", "libx264", "-preset", "fast", "-crf", "20", "-pix_fmt", "yuv420p", "-profile:v", "high"};
  // A name without a row of its own gets the libx264 arguments, codec name included. Matching is
  // by exact case, so LIBX265 lands here too.
  for (const char* other : {"libx264", "h264_amf", "libvpx-vp9", "libaom-av1", "LIBX265"})
    EXPECT_EQ(recording_codec_args(other, 20), x264) << other;

  RecordingEncoder mp4{output_of(1281, 720, 0, 96), {"", "mp4", 60}, "libx264", nullptr, nullptr, nullptr, ""};
  // The line is built from the limited values: rate 0 gives -r 1 and -g 2 (two seconds of
  // pictures), quality 60 gives 51, 96 kbps gives 128k. Pictures come in on standard input and
  // sound on descriptor 3. The small probe sizes keep ffmpeg from holding back input to analyse
  // it, and the fragmented mp4 can be played without an index written at the end.
  EXPECT_EQ(mp4.ffmpeg_args("/v/a.mp4"),
            (Args{"-nostdin", "-loglevel", "warning", "-probesize", "32", "-analyzeduration", "0", "-fpsprobesize", "0",
                  "-f", "nut", "-i", "pipe:0", "-probesize", "32", "-analyzeduration", "0", "-f", "s16le", "-ar",
                  "48000", "-ch_layout", "stereo",
                  "-thread_queue_size", "1024", "-i", "pipe:3", "-af",
                  audio::sound_chain_text(AudioSettings{}), "-c:v", "libx264", "-preset", "fast", "-crf", "51",
                  "-pix_fmt", "yuv420p", "-profile:v", "high", "-g", "2", "-map", "0:v:0", "-r", "1", "-fps_mode", "passthrough",
                  "-map", "1:a:0", "-c:a", "aac",
                  "-b:a", "128k", "-ar", "48000", "-ac", "2", "-flush_packets", "1", "-f", "mp4", "-movflags",
                  "+frag_keyframe+empty_moov+default_base_moof", "-frag_duration", "1000000", "-y", "/v/a.mp4"}));
  RecordingEncoder mkv{output_of(640, 360, 30), {"", "mkv", 23}, "libx264", nullptr, nullptr, nullptr, ""};
  // A command socket must reach the sound chain's text; the mp4 encoder above has none and gets
  // the plain chain.
  mkv.command_socket = "/run/x/s";
  Args args = mkv.ffmpeg_args("/v/a.mkv");
  EXPECT_EQ(*(std::find(args.begin(), args.end(), "-af") + 1), audio::sound_chain_text(AudioSettings{}, "/run/x/s"));
  // Matroska takes the place of the mp4 fragment flags, with clusters limited to 1000 ms, and the
  // output path stays last.
  EXPECT_EQ(Args(args.end() - 6, args.end()), (Args{"-f", "matroska", "-cluster_time_limit", "1000", "-y", "/v/a.mkv"}));
  EXPECT_EQ(*(std::find(args.begin(), args.end(), "-g") + 1), "60");
}

TEST(RecordingTimeline, PicturesTakeThePlaceOfTheirMomentFromThePressAndTheFileEndsWithTheStop) {
  using namespace std::chrono_literals;
  // A fixed moment instead of the real clock makes each place plain arithmetic: at 60 pictures a
  // second, 200 ms after the press is place 12.
  const std::chrono::steady_clock::time_point press{};
  RecordingTimeline timeline(60, press);
  using Places = RecordingTimeline::Places;
  // The first picture came 100 ms after the press: it shows from the press
  // on, on the first four places one after another.
  EXPECT_EQ(timeline.place_of(press + 100ms), (Places{0, 4}));
  EXPECT_EQ(timeline.place_of(press + 117ms), (Places{7, 1}));  // places 4 to 6 show the first picture longer
  EXPECT_EQ(timeline.place_of(press + 200ms), (Places{12, 1}));
  // A burst takes the next places, up to two behind its own; the rest is left out.
  EXPECT_EQ(timeline.place_of(press + 200ms), (Places{13, 1}));
  EXPECT_EQ(timeline.place_of(press + 200ms), (Places{14, 1}));
  // The next free place is 15, three past this picture's own place 12, so it is refused.
  EXPECT_EQ(timeline.place_of(press + 200ms), std::nullopt);
  // 250 ms is place 15, which is still free because the refused picture did not use it up.
  EXPECT_EQ(timeline.place_of(press + 250ms), (Places{15, 1}));
  // The length is the last place used plus one, not the number of pictures that came.
  EXPECT_EQ(timeline.length(), 16u);
  // The stop: the last picture once more, so that the file ends at the stop.
  EXPECT_EQ(timeline.closing_place(press + 1s), 59u);
  // One second holds places 0 to 59. The first call took 59, so a second one has nothing left to
  // close.
  EXPECT_EQ(timeline.closing_place(press + 1s), std::nullopt);
  EXPECT_EQ(timeline.length(), 60u);
  // A backlog behind what was written is left out; an hour's gap is one picture.
  EXPECT_EQ(timeline.place_of(press + 900ms), std::nullopt);
  // 3601 s at 60 a second is place 216060. The count stays 1, so a long gap does not cause a flood
  // of repeated pictures.
  EXPECT_EQ(timeline.place_of(press + 1s + 1h), (Places{60u * 3601, 1}));

  // Known before the last pictures come, the stop bounds them: a burst just
  // before it cannot carry the pictures past it.
  RecordingTimeline ending(60, press);
  EXPECT_EQ(ending.place_of(press), (Places{0, 4}));
  // 200 ms at 60 a second leaves places 0 to 11.
  ending.end_at(press + 200ms);
  // 195 ms is 11.7 places in and is cut to 11, the last one before the stop.
  EXPECT_EQ(ending.place_of(press + 195ms), (Places{11, 1}));
  // Place 12 would be within the two places a burst may run ahead, but it lies past the stop.
  EXPECT_EQ(ending.place_of(press + 195ms), std::nullopt);
  // Place 11 is already written, so the picture need not be repeated to reach the stop.
  EXPECT_EQ(ending.closing_place(press + 200ms), std::nullopt);
  EXPECT_EQ(ending.length(), 12u);
}

TEST(RecordingCodecChoice, SettingThenTableThenFallback) {
  test::LogCapture logs;
  std::vector<std::string> asked;
  auto only = [&](std::set<std::string> usable) {
    return [&asked, usable](const std::string& c) {
      asked.push_back(c);
      return usable.count(c) > 0;
    };
  };
  // The setting is trimmed before use, and since it works the table is neither asked nor logged.
  EXPECT_EQ(choose_recording_codec("  libx265 ", only({"libx265", "libx264"})), "libx265");
  EXPECT_EQ(asked, (std::vector<std::string>{"libx265"}));
  EXPECT_TRUE(logs.matching("Selected codec").empty());

  asked.clear();
  EXPECT_EQ(choose_recording_codec("", only({"libx264", "libx265"})), "libx264");
  // The search goes through the table in order and stops at the first that works, so libx265 is
  // not asked although it would do.
  EXPECT_EQ(asked, (std::vector<std::string>{"h264_nvenc", "h264_qsv", "h264_amf", "libx264"}));
  EXPECT_EQ(logs.matching("Selected codec: libx264 — libx264 (software, universal)").size(), 1u);

  // The setting fails and so does the whole table; libx264 is returned even though the check
  // refused it.
  EXPECT_EQ(choose_recording_codec("h264_nvenc", only({})), "libx264");
  EXPECT_EQ(logs.matching("No preferred codecs found, using fallback libx264").size(), 1u);
}

TEST(RecordingFiles, NamesAndTheirFreeForms) {
  // The zone is pinned so that the time in the name equals the UTC fields set below on any
  // machine.
  test::ScopedEnv tz("TZ", "UTC");
  tzset();
  std::tm when{};
  // A tm counts years from 1900 and months from 0, so month 2 is March, "03" in the name.
  when.tm_year = 2025 - 1900;
  when.tm_mon = 2;
  when.tm_mday = 7;
  when.tm_hour = 14;
  when.tm_min = 5;
  when.tm_sec = 9;
  const auto t = std::chrono::system_clock::from_time_t(timegm(&when));
  RecordingSettings mkv{"", "mkv", 23};
  RecordingSettings mp4{"", "mp4", 23};
  EXPECT_EQ(recording_file_name(mkv, t), "ORVEX_2025-03-07_14-05-09.mkv");
  // Capitals are not taken as mp4 here either, so the name agrees with the container that
  // recording_geometry picks.
  EXPECT_EQ(recording_file_name({"", "MP4", 23}, t), "ORVEX_2025-03-07_14-05-09.mkv");
  EXPECT_EQ(recording_file_name(mp4, t, 3), "ORVEX_2025-03-07_14-05-09-3.mp4");

  // Recordings started within the same second each get a file of their own.
  test::TempDir dir;
  RecordingSettings here{(dir.path() / "new" / "folder").string(), "mp4", 23};
  // The time is the same in the three calls. Each leaves an empty file under the name it returns,
  // so the next finds that name taken and moves on to -2, then -3. Without that file two
  // recordings could be given one path.
  auto first = recording_output_path(here, t);
  auto second = recording_output_path(here, t);
  auto third = recording_output_path(here, t);
  EXPECT_EQ(first.filename(), "ORVEX_2025-03-07_14-05-09.mp4");
  EXPECT_EQ(second.filename(), "ORVEX_2025-03-07_14-05-09-2.mp4");
  EXPECT_EQ(third.filename(), "ORVEX_2025-03-07_14-05-09-3.mp4");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "new" / "folder"));
  tzset();
}

TEST(RecordingFiles, DefaultFolderIsTheUsersVideosFolder) {
  test::TempDir dir;
  // An empty configuration folder keeps the machine's own user-dirs.dirs out of the result until
  // the test writes one.
  test::ScopedEnv config("XDG_CONFIG_HOME", dir.path().c_str());
  test::ScopedEnv home("HOME", "/home/someone");
  {
    test::ScopedEnv videos("XDG_VIDEOS_DIR", "/media/films");
    // A folder of blanks counts as not set, and the ideographic space U+3000 is a blank too.
    EXPECT_EQ(recording_folder({" \t\u3000 ", "mkv", 23}), "/media/films/Orvex");
  }
  test::ScopedEnv videos("XDG_VIDEOS_DIR", nullptr);
  EXPECT_EQ(recording_folder({"", "mkv", 23}), "/home/someone/Videos/Orvex");
  // A folder with any other character in it is used exactly as given: spaces stay and no Orvex is
  // added.
  EXPECT_EQ(recording_folder({" spaced ", "mkv", 23}), " spaced ");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the next line reads it.
  std::ofstream(dir.path() / "user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                  "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n";
  EXPECT_EQ(recording_folder({"", "mkv", 23}), "/home/someone/Filme/Orvex");
  {
    test::ScopedEnv no_home("HOME", nullptr);
    // With an empty home, $HOME cannot be expanded; no folder is better than one at the root,
    // /Filme.
    EXPECT_EQ(platform::sys::user_dirs_videos("XDG_VIDEOS_DIR=\"$HOME/Filme\"", ""), std::nullopt);
  }
  EXPECT_EQ(platform::sys::user_dirs_videos("XDG_VIDEOS_DIR=\"/srv/v\"\n", "/h"), "/srv/v");
  EXPECT_EQ(platform::sys::user_dirs_videos("XDG_VIDEOS_DIR=relative\n", "/h"), std::nullopt);
}

TEST(RecordingExitStatus, ThePlatformsWords) {
  EXPECT_EQ(exit_status_words({1, std::nullopt}), "exit code: 1");
  // As an int this code is negative; it is shown in hex by its 32 bits, while a small code such as
  // 1 stays decimal.
  EXPECT_EQ(exit_status_words({static_cast<int>(0xC0000005u), std::nullopt}), "exit code: 0xc0000005");
  EXPECT_EQ(exit_status_words({std::nullopt, 9}), "signal 9");
}

// Counts the pictures by decoding the file, so it does not rely on what the container claims.
// Gives -1 when ffprobe fails or the file has no video stream; codecs, when given, receives the
// codec name of each stream.
long video_frames_of(const std::string& path, std::set<std::string>* codecs = nullptr) {
  std::string out;
  if (test::run({"ffprobe", "-v", "error", "-count_frames", "-show_entries", "stream=codec_type,codec_name,nb_read_frames",
                 "-of", "json", path},
                &out) != 0)
    return -1;
  // Parsing starts at the first brace, so text printed ahead of the JSON does no harm. With no
  // brace, min turns npos into the length and the parser gets an empty string.
  auto json = nlohmann::json::parse(out.substr(std::min(out.size(), out.find('{'))), nullptr, false);
  long frames = -1;
  for (const auto& s : json["streams"]) {
    if (codecs) codecs->insert(s.value("codec_name", ""));
    if (s.value("codec_type", "") == "video") frames = std::stol(s.value("nb_read_frames", "-1"));
  }
  return frames;
}

class RecordingRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEX_SKIP_WITHOUT_FFMPEG(test::FfmpegUse::with_ffprobe);
  }
};

TEST_F(RecordingRun, WrongLengthFramesAreCountedAsDroppedAndTheRestWrittenInOrder) {
  test::TempDir dir;
  test::LogCapture logs;
  auto stats = std::make_shared<RecordingStats>();
  // Frames stamped on their places from the press: each written once.
  const auto press = std::chrono::steady_clock::now();
  // The width 63 is cut to 62, which is why the frames below are 62 wide and the log line says
  // 62x36.
  RecordingEncoder job{output_of(63, 36, 10), {dir.path().string(), "mkv", 23}, "libx264", stats,
                       std::make_shared<RecordingControl>(press), nullptr, ""};
  const std::filesystem::path path = recording_output_path(job.recording);
  auto [tx, rx] = make_recording_channel();
  std::thread producer([tx = std::move(tx), press]() mutable {
    // One yuv420p frame: a full luma plane and two quarter planes, 62 * 36 * 3 / 2 = 3348 bytes.
    const std::size_t right = 62 * 36 * 3 / 2;
    // The right ones each on their own place of the 10 fps timeline, the
    // first one (written on the four lead places before it too) on the last of those.
    int placed = 3;
    for (int i = 0; i < 30; ++i) {
      std::size_t size = (i % 3 == 2) ? right + 4 : right;  // every third frame is the wrong length
      auto bytes = std::make_shared<std::vector<std::uint8_t>>(size, static_cast<std::uint8_t>(i * 8));
      // The first frame is stamped 300 ms, place 3 at 10 a second. As the first picture it fills
      // places 0 to 3, so the next right one at 400 ms finds place 4 free.
      tx.send_timeout(CaptureFrame{press + placed * 100ms, bytes, 62, 36, false}, 10s);
      // A wrong frame does not move the stamp on, so the right ones leave no gap that would change
      // the count.
      if (size == right) ++placed;
    }
    // A frame of the right length but the wrong stated size is written as it is.
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(right, 1);
    tx.send_timeout(CaptureFrame{press + placed * 100ms, bytes, 1, 1, true}, 10s);
  });
  // Returns once the channel is closed, which happens when the producer ends and its sender is
  // destroyed with it.
  auto written = std::move(job).run(path, std::move(rx), "ffmpeg");
  producer.join();
  EXPECT_EQ(written, path);
  // 20 right frames and the one with the wrong stated size make 21; the first is written four
  // times instead of once, giving 24. The 10 dropped are the wrong lengths.
  EXPECT_EQ(stats->frames_written.load(), 24u);
  EXPECT_EQ(stats->frames_dropped.load(), 10u);
  std::set<std::string> codecs;
  EXPECT_EQ(video_frames_of(path.string(), &codecs), 24);
  // No sound source is given, yet the file still has an aac track.
  EXPECT_EQ(codecs, (std::set<std::string>{"h264", "aac"}));
  EXPECT_EQ(logs.matching("RecordingEncoder: 62x36 @ 10fps CRF=23 → " + path.string()).size(), 1u);
  EXPECT_EQ(logs.matching("RecordingEncoder: channel closed, flushing").size(), 1u);
  EXPECT_EQ(logs.matching("RecordingEncoder: ffmpeg exited cleanly").size(), 1u);
  EXPECT_EQ(logs.matching("Recording done — 24 frames, 10 dropped → " + path.string()).size(), 1u);
}

TEST_F(RecordingRun, AChannelClosedAtOnceAndAMissingFfmpeg) {
  test::TempDir dir;
  test::LogCapture logs;
  RecordingEncoder job{output_of(64, 36, 10), {dir.path().string(), "mp4", 23}, "libx264", nullptr, nullptr, nullptr, ""};
  const std::filesystem::path path = recording_output_path(job.recording);
  {
    auto [tx, rx] = make_recording_channel();
    // The sender goes before run starts, so the encoder meets a closed channel without a single
    // picture and must still finish and report.
    tx.reset();
    (void)RecordingEncoder(job).run(path, std::move(rx), "ffmpeg");
  }
  EXPECT_EQ(logs.matching("Recording done — 0 frames, 0 dropped").size(), 1u);

  const std::filesystem::path second = recording_output_path(job.recording);
  // This sender stays open, so run has to return because the program cannot be started, not
  // because the channel closed.
  auto [tx, rx] = make_recording_channel();
  (void)RecordingEncoder(job).run(second, std::move(rx), "orvex-no-such-ffmpeg");
  EXPECT_EQ(logs.matching("Failed to spawn recording ffmpeg: No such file or directory (os error 2)").size(), 1u);
  // Only the empty file that held the name was there, and it is gone.
  EXPECT_FALSE(std::filesystem::exists(second));
}

TEST_F(RecordingRun, AnFfmpegThatEndsAtOnceEndsTheRecordingByItself) {
  test::TempDir dir;
  test::LogCapture logs;
  auto stats = std::make_shared<RecordingStats>();
  // ffmpeg refuses to write into a folder that does not exist and exits at once.
  RecordingEncoder job{output_of(64, 36, 10), {dir.path().string(), "mkv", 23}, "libx264", stats, nullptr, nullptr, ""};
  auto [tx, rx] = make_recording_channel();
  std::atomic<bool> done{false};
  // Keeps offering frames so that a write into the dead ffmpeg can fail. The loop ends when the
  // encoder drops its receiver, or at the latest by the done flag.
  std::thread producer([&, tx = std::move(tx)]() mutable {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(64 * 36 * 3 / 2, 7);
    while (!done.load() && tx.send_timeout(CaptureFrame{{}, bytes, 64, 36, false}, 100ms) != OfferResult::closed)
      std::this_thread::sleep_for(5ms);
  });
  (void)std::move(job).run(dir.path() / "missing" / "x.mkv", std::move(rx), "ffmpeg");
  // Set before the join, or a producer that has not seen the channel close would be waited for
  // without end.
  done.store(true);
  producer.join();
  // Its end comes as a write that fails or as the end of its output, whichever is first.
  EXPECT_EQ(logs.matching("RecordingEncoder: ffmpeg exited: exit code: 1").size(), 1u) << ::testing::PrintToString(logs.lines());
  EXPECT_EQ(logs.matching("Recording done").size(), 1u);
  // Not asked to stop: the recording ended by itself, and says why.
  EXPECT_EQ(logs.matching("Recording stopped: ").size(), 1u) << ::testing::PrintToString(logs.lines());
}

TEST_F(RecordingRun, TheSoundGoesThroughAPipeAndNothingListens) {
  test::TempDir dir;
  test::LogCapture logs;
  const auto press = std::chrono::steady_clock::now();
  auto control = std::make_shared<RecordingControl>(press);
  RecordingEncoder job{output_of(64, 36, 10), {dir.path().string(), "mkv", 23}, "libx264", nullptr, control, nullptr, ""};
  const std::filesystem::path path = recording_output_path(job.recording);
  auto [tx, rx] = make_recording_channel();
  std::atomic<bool> done{false};
  std::thread producer([&, tx = std::move(tx)]() mutable {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(64 * 36 * 3 / 2, 7);
    while (!done.load()) {
      tx.send_timeout(CaptureFrame{std::chrono::steady_clock::now(), bytes, 64, 36, false}, 100ms);
      std::this_thread::sleep_for(100ms);
    }
  });
  // Runs on its own thread, because run blocks until the recording ends and ffmpeg has to be
  // looked at while it works.
  auto running = std::async(std::launch::async, [&] { return std::move(job).run(path, std::move(rx), "ffmpeg"); });
  std::optional<pid_t> child;
  // The output path lies in this test's own folder, so it marks the right ffmpeg among others on
  // the machine. Waiting for pipe:3 as well makes sure the arguments checked next are already in
  // place.
  ASSERT_TRUE(test::eventually([&] {
    child = test::pid_with_argument(path.string());
    return child && test::program_command_line(*child).find("pipe:3") != std::string::npos;
  }, 20s));
  const std::string args = test::program_command_line(*child);
  EXPECT_EQ(args.find("tcp:"), std::string::npos) << args;
  const auto fds = test::descriptors_of(*child);
  // Descriptor 3 must exist in the child and be a pipe, as the pipe:3 on the command line refers
  // to that number.
  ASSERT_TRUE(fds.count(3));
  EXPECT_TRUE(fds.at(3).starts_with("pipe:")) << fds.at(3);
  // Neither the studio's side nor ffmpeg listens anywhere.
  const auto listening = test::listening_tcp_inodes();
  for (pid_t pid : {::getpid(), *child}) {
    for (const auto& [fd, target] : test::descriptors_of(pid)) {
      if (!target.starts_with("socket:[")) continue;
      // A descriptor reads like "socket:[12345]": dropping the 8 characters in front and the
      // bracket at the end leaves the inode, 12345, to look up among the listening sockets.
      EXPECT_EQ(listening.count(target.substr(8, target.size() - 9)), 0u) << pid << " fd " << fd;
    }
  }
  std::this_thread::sleep_for(1500ms);
  // The stop is given before the producer ends, so the encoder knows where the file ends by the
  // time its channel closes.
  control->request_stop(std::chrono::steady_clock::now());
  done.store(true);
  producer.join();
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(running.get(), path);
  EXPECT_EQ(logs.matching("RecordingEncoder: ffmpeg exited cleanly").size(), 1u) << ::testing::PrintToString(logs.lines());
  std::set<std::string> codecs;
  // The number of pictures depends on the machine's speed, so it is enough that there are some.
  EXPECT_GT(video_frames_of(path.string(), &codecs), 0);
  EXPECT_EQ(codecs, (std::set<std::string>{"h264", "aac"}));
}

TEST_F(RecordingRun, AnEncoderKilledEarlyLeavesAFileThatPlaysOrNoneAndSaysWhy) {
  test::TempDir dir;
  test::LogCapture logs;
  const auto press = std::chrono::steady_clock::now();
  RecordingEncoder job{output_of(160, 90, 30), {dir.path().string(), "mkv", 23}, "libx264", nullptr,
                       std::make_shared<RecordingControl>(press), nullptr, ""};
  const std::filesystem::path path = recording_output_path(job.recording);
  auto [tx, rx] = make_recording_channel();
  std::atomic<bool> done{false};
  std::thread producer([&, tx = std::move(tx)]() mutable {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(160 * 90 * 3 / 2, 7);
    for (int i = 0; !done.load(); ++i) {
      // Each wait is counted from the press, not from the last frame, so late wake-ups do not add
      // up and the rate stays at 30 a second.
      std::this_thread::sleep_until(press + i * 1000ms / 30);
      // Does not wait for room: a frame that finds the channel full is lost and the pace is kept,
      // while a closed channel ends the loop.
      if (tx.try_send(CaptureFrame{std::chrono::steady_clock::now(), bytes, 160, 90, false}) == OfferResult::closed) break;
    }
  });
  auto running = std::async(std::launch::async, [&] { return std::move(job).run(path, std::move(rx), "ffmpeg"); });
  std::optional<pid_t> child;
  ASSERT_TRUE(test::eventually([&] { return (child = test::pid_with_argument(path.string())).has_value(); }, 20s));
  std::this_thread::sleep_until(press + 2s);
  // SIGKILL cannot be caught, so ffmpeg has no chance to flush or finish its file; what was
  // written by then is all there is.
  ASSERT_EQ(::kill(*child, SIGKILL), 0);
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  done.store(true);
  producer.join();

  const auto stopped = logs.matching("Recording stopped: ");
  ASSERT_EQ(stopped.size(), 1u) << ::testing::PrintToString(logs.lines());
  EXPECT_NE(stopped[0].find("Recording stopped: ffmpeg ended by a signal (SIGKILL)"), std::string::npos) << stopped[0];
  // Either outcome is right, depending on how much ffmpeg had written by then: a file that is left
  // must hold pictures, and a missing one must be explained in the stop message.
  if (std::filesystem::exists(path)) {
    std::printf("[ measure  ] killed at 2 s: the file plays, %ld pictures\n", video_frames_of(path.string()));
    EXPECT_GT(video_frames_of(path.string()), 0);
  } else {
    std::printf("[ measure  ] killed at 2 s: no file\n");
    EXPECT_NE(stopped[0].find("the file held no picture yet and was removed"), std::string::npos) << stopped[0];
  }
}

}  // namespace
}  // namespace orvex
