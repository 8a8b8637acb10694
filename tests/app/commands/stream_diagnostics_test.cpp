// Stream diagnostics files: the exact file text, the export through
// tools/orvex-cmd, the 30 newest listed, the 40 newest kept, never written
// through a link, and reading back only small regular files from inside the
// diagnostics folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "app/commands/stream_diagnostics.hpp"
#include "cmd_session.hpp"
#include "media/engine/media_engine.hpp"
#include "platform/sys/child_process.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/rtmp_server.hpp"
#include "support/live_ffmpeg.hpp"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The expected text is compared whole, so it fixes the two-space indent, the sorted keys at each
// level, null for values that were never set, and an end without a newline. A new member in any of
// the records must be added here at its alphabetical place.
TEST(StreamDiagnosticsText, IsPrettyWithSortedKeysAndWidenedFloats) {
  StreamDiagnosticsReport r;
  r.generated_at_epoch = 1700000000;
  r.stream.live = true;
  r.stream.health = StreamHealth::healthy;
  r.stream.bitrate_kbps = 6000;
  r.stream.duration_secs = 12;
  r.stream.rtmp_url = "rtmp://a.example/live/****";
  // The four values are cpu_percent, ram_mb, fps and encode_ms, in that order; gpu_percent is left
  // at its default and prints as null. The float 0.1f becomes 0.10000000149011612 once widened to
  // double, 0.0f keeps its decimal point, and the integers 2048 and 30 print without one.
  r.performance = {0.1f, 2048, 30, 0.0f};
  r.app.active_scene_id = "scene-1";
  r.app.scene_count = 2;
  r.app.output = {1920, 1080, 60, 6000, 160, "libx264"};
  // Sorting applies to keys only: "Main" stays ahead of "Back" in the array, as given. The second
  // label holds quotation marks to show that strings are escaped.
  r.app.rtmp_target_labels = {"Main", "Back \"up\""};
  EXPECT_EQ(stream_diagnostics_text(r),
            "{\n"
            "  \"app\": {\n"
            "    \"active_scene_id\": \"scene-1\",\n"
            "    \"output\": {\n"
            "      \"audio_bitrate\": 160,\n"
            "      \"encoder\": \"libx264\",\n"
            "      \"fps\": 60,\n"
            "      \"height\": 1080,\n"
            "      \"video_bitrate\": 6000,\n"
            "      \"width\": 1920\n"
            "    },\n"
            "    \"rtmp_target_labels\": [\n"
            "      \"Main\",\n"
            "      \"Back \\\"up\\\"\"\n"
            "    ],\n"
            "    \"scene_count\": 2\n"
            "  },\n"
            "  \"generated_at_epoch\": 1700000000,\n"
            "  \"performance\": {\n"
            "    \"cpu_percent\": 0.10000000149011612,\n"
            "    \"encode_ms\": 0.0,\n"
            "    \"fps\": 30,\n"
            "    \"gpu_percent\": null,\n"
            "    \"ram_mb\": 2048\n"
            "  },\n"
            "  \"stream\": {\n"
            "    \"bitrate_kbps\": 6000,\n"
            "    \"composed_fps\": 0.0,\n"
            "    \"degraded_silent_audio\": false,\n"
            "    \"degraded_software_codec\": false,\n"
            "    \"dropped_frames\": 0,\n"
            "    \"dropped_since_reconnect\": 0,\n"
            "    \"duration_secs\": 12,\n"
            "    \"fps\": 0.0,\n"
            "    \"frames_sent\": 0,\n"
            "    \"health\": \"healthy\",\n"
            "    \"ingest\": null,\n"
            "    \"last_reconnect_secs_ago\": null,\n"
            "    \"live\": true,\n"
            "    \"on_air_note\": null,\n"
            "    \"reconnect_count\": 0,\n"
            "    \"rtmp_url\": \"rtmp://a.example/live/****\"\n"
            "  }\n"
            "}");
  // The same report is used again for two edge values. An empty list closes on its own line as []
  // instead of spreading over several.
  r.app.rtmp_target_labels.clear();
  // JSON has no form for infinity, so a figure that is not finite must come out as null; otherwise
  // the file could not be parsed back.
  r.performance.cpu_percent = std::numeric_limits<float>::infinity();
  std::string text = stream_diagnostics_text(r);
  EXPECT_NE(text.find("\"rtmp_target_labels\": [],\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"cpu_percent\": null,\n"), std::string::npos) << text;
}

// The status and the performance figures have one writer each: the replies
// keep the declaration order (the page reads them so) and the shortest float
// form; the file sorts the keys and widens the floats (the stored files have
// always been so). Every member here differs from its default.
TEST(StreamDiagnosticsText, TheRepliesAndTheFileWriteOneRecordEachInTheirOwnOrder) {
  StreamDiagnosticsReport r;
  // The values are matched to members by position, so a member inserted in the middle of the
  // status record shifts everything after it. composed_fps comes last and is not given here, which
  // is why both outputs below show it as 0.0.
  r.stream = {true, StreamHealth::recovering, 4500, 1234, 5, 2, 17, true, false, 99, "rtmp://h/live/\"k\"",
              IngestState::reconnecting, 29.5f, "Waiting to go on air: the machine is busy", 3};
  // 0.1f is the value that tells the two writers apart: the reply prints 0.1, the file
  // 0.10000000149011612. 1.5f, like 29.5f above, is exact in binary and reads the same in both.
  r.performance = {0.1f, 512, 25, 1.5f};
  EXPECT_EQ(stream_status_json(r.stream),
            R"({"live":true,"health":"recovering","bitrate_kbps":4500,"frames_sent":1234,"dropped_frames":5,)"
            R"("reconnect_count":2,"last_reconnect_secs_ago":17,"degraded_silent_audio":true,)"
            R"("degraded_software_codec":false,"duration_secs":99,"rtmp_url":"rtmp://h/live/\"k\"",)"
            R"("ingest":"reconnecting","fps":29.5,"on_air_note":"Waiting to go on air: the machine is busy",)"
            R"("dropped_since_reconnect":3,"composed_fps":0.0})");
  EXPECT_EQ(perf_metrics_json(r.performance),
            R"({"cpu_percent":0.1,"ram_mb":512,"fps":25,"encode_ms":1.5,"gpu_percent":null})");
  const std::string text = stream_diagnostics_text(r);
  // The searched piece starts at "performance" and runs to the last closing brace, so it also
  // proves that "stream" follows it and ends the file. The "app" part before it is left to the
  // test above.
  EXPECT_NE(text.find("  \"performance\": {\n"
                      "    \"cpu_percent\": 0.10000000149011612,\n"
                      "    \"encode_ms\": 1.5,\n"
                      "    \"fps\": 25,\n"
                      "    \"gpu_percent\": null,\n"
                      "    \"ram_mb\": 512\n"
                      "  },\n"
                      "  \"stream\": {\n"
                      "    \"bitrate_kbps\": 4500,\n"
                      "    \"composed_fps\": 0.0,\n"
                      "    \"degraded_silent_audio\": true,\n"
                      "    \"degraded_software_codec\": false,\n"
                      "    \"dropped_frames\": 5,\n"
                      "    \"dropped_since_reconnect\": 3,\n"
                      "    \"duration_secs\": 99,\n"
                      "    \"fps\": 29.5,\n"
                      "    \"frames_sent\": 1234,\n"
                      "    \"health\": \"recovering\",\n"
                      "    \"ingest\": \"reconnecting\",\n"
                      "    \"last_reconnect_secs_ago\": 17,\n"
                      "    \"live\": true,\n"
                      "    \"on_air_note\": \"Waiting to go on air: the machine is busy\",\n"
                      "    \"reconnect_count\": 2,\n"
                      "    \"rtmp_url\": \"rtmp://h/live/\\\"k\\\"\"\n"
                      "  }\n"
                      "}"),
            std::string::npos)
      << text;
}

// The match is case-sensitive and the part between prefix and extension may be empty.
// "stream_diag.json" fails because the prefix includes the second underscore, and the ".bak" name
// fails because the extension has to end the name.
TEST(StreamDiagnosticsNames, MatchByExactPrefixAndExtension) {
  for (auto [name, matches] : std::initializer_list<std::pair<const char*, bool>>{
           {"stream_diag_1700000000.json", true},
           {"stream_diag_.json", true},
           {"Stream_diag_1.json", false},
           {"stream_diag_1.JSON", false},
           {"stream_diag_1.json.bak", false},
           {"stream_diag.json", false}})
    EXPECT_EQ(is_stream_diagnostics_name(name), matches) << name;
}

// A diagnostics file whose last-write time lies `age` in the past.
fs::path aged_file(const fs::path& dir, const std::string& name, std::chrono::seconds age) {
  // The time is set after the write, since writing would move it back to now. Explicit ages keep
  // the order of the files independent of how fast the test creates them.
  fs::path p = dir / name;
  test::write_file(p, "{}");
  fs::last_write_time(p, fs::file_time_type::clock::now() - age);
  return p;
}

class StreamDiagnosticsFiles : public test::OrvexCmdTest {};

TEST_F(StreamDiagnosticsFiles, ExportWritesTheSnapshotAndTheListNamesTheNewestThirty) {
  // The order of the calls matters: the first listing must run before any export to find nothing,
  // and the settings must be saved before the exports so that the report shows them. The answers
  // are read by index below: 2 and 3 are the exports, 4 is the last listing.
  auto s = run({{"list_stream_diagnostics_files"},
                {"save_settings", R"({"settings":{"output":[1280,720,30,3000,128,"libx264"],)"
                                  R"("rtmp_targets":[["Main","rtmp://a.example/live","k1"]],"performance_mode":false,"theme":""}})"},
                {"export_stream_diagnostics"},
                {"export_stream_diagnostics"},
                {"list_stream_diagnostics_files"}});
  ASSERT_EQ(s.status, 0) << s.log;
  EXPECT_EQ(s.answers[0], R"("ok":[])") << "the folder is created empty";
  EXPECT_TRUE(fs::is_directory(diag_dir()));
  EXPECT_EQ(test::file_mode(diag_dir()), 0700u);
  std::string path = ok_value(s.answers[2]).get<std::string>();
  EXPECT_EQ(fs::path(path).parent_path(), diag_dir());
  EXPECT_EQ(test::file_mode(path), 0600u);
  JsonValue listed = ok_value(s.answers[4]);
  // File names carry whole seconds, so two exports within the same second can share one name. The
  // listing may then hold one file or two; in both cases the first entry is the one the second
  // export answered.
  ASSERT_GE(listed.size(), 1u);
  EXPECT_EQ(listed[0], ok_value(s.answers[3]));

  std::string text = test::read_file(path);
  JsonValue report = JsonValue::parse(text);
  std::string name = fs::path(path).filename().string();
  // The number in the name is the report's own generated_at_epoch, not a second reading of the
  // clock, which could differ from it by a second.
  EXPECT_EQ(name, "stream_diag_" + std::to_string(report["generated_at_epoch"].get<std::uint64_t>()) + ".json");
  EXPECT_EQ(report["app"]["rtmp_target_labels"], JsonValue::parse(R"(["Main"])"));
  EXPECT_EQ(report["app"]["output"],
            JsonValue::parse(R"({"audio_bitrate":128,"encoder":"libx264","fps":30,"height":720,"video_bitrate":3000,"width":1280})"));
  EXPECT_EQ(report["app"]["scene_count"], 1);
  EXPECT_EQ(report["stream"]["health"], "offline");
  EXPECT_TRUE(report["stream"]["rtmp_url"].is_null());
  EXPECT_TRUE(report["performance"]["gpu_percent"].is_null());
  // The settings saved above hold "k1" as the key of the target "Main". Of that target only the
  // label may reach the report.
  EXPECT_EQ(text.find("k1"), std::string::npos) << "no stream key in the file";
  EXPECT_NE(text.back(), '\n');

  // 35 files of known ages: the listing answers the 30 newest by time, not by name.
  fs::remove_all(diag_dir());
  fs::create_directories(diag_dir());
  // Age grows with the number: file 100 is 1000 seconds old and file 134 is 1034 seconds old. The
  // newest files thus have the lowest names, and a listing sorted by name from the top would start
  // with 134 and fail.
  for (int i = 0; i < 35; ++i) aged_file(diag_dir(), "stream_diag_" + std::to_string(100 + i) + ".json", 1000s + i * 1s);
  // At one second old this file would come ahead of all the numbered ones, so its absence below
  // shows that the capital S keeps it out.
  aged_file(diag_dir(), "Stream_diag_1.json", 1s);
  // The listing goes by name and time and does not ask whether an entry is a file. This folder was
  // made just now, so it is the newest and takes the first place.
  fs::create_directory(diag_dir() / "stream_diag_folder.json");
  auto again = run({{"list_stream_diagnostics_files"}});
  JsonValue newest = ok_value(again.answers[0]);
  ASSERT_EQ(newest.size(), 30u);
  EXPECT_EQ(newest[0].get<std::string>(), (diag_dir() / "stream_diag_folder.json").string());
  EXPECT_EQ(newest[1].get<std::string>(), (diag_dir() / "stream_diag_100.json").string());
  // The folder fills slot 0, and files 100 to 128 fill slots 1 to 29. Files 129 to 134 are the
  // oldest and fall off the end.
  EXPECT_EQ(newest[29].get<std::string>(), (diag_dir() / "stream_diag_128.json").string());
}

TEST_F(StreamDiagnosticsFiles, ExportKeepsTheFortyNewestAndNeverItsOwnFile) {
  fs::create_directories(diag_dir());
  // 40 old files: the export makes 41 and the oldest goes.
  for (int i = 0; i < 40; ++i) aged_file(diag_dir(), "stream_diag_" + std::to_string(i) + ".json", 5000s - i * 1s);
  // The folder's name matches the pattern and its time, set next, makes it older than every file.
  // It survives the clean-up, and stream_diag_1.json has to survive too: a folder that stays must
  // not cost another file its place.
  fs::create_directory(diag_dir() / "stream_diag_old_folder.json");
  fs::last_write_time(diag_dir() / "stream_diag_old_folder.json", fs::file_time_type::clock::now() - 90000s);
  auto s = run({{"export_stream_diagnostics"}});
  std::string written = ok_value(s.answers[0]).get<std::string>();
  EXPECT_TRUE(fs::exists(written));
  EXPECT_FALSE(fs::exists(diag_dir() / "stream_diag_0.json"));
  EXPECT_TRUE(fs::exists(diag_dir() / "stream_diag_1.json"));
  EXPECT_TRUE(fs::is_directory(diag_dir() / "stream_diag_old_folder.json")) << "a folder cannot be deleted and stays";

  // 40 files newer than the export: the file just written is kept all the same.
  fs::remove_all(diag_dir());
  fs::create_directories(diag_dir());
  for (int i = 0; i < 40; ++i) {
    // These times lie an hour or more ahead, so by time alone the new export would be the oldest
    // of 41 and the first to go. The clean-up has to leave its own file out of the choice, and
    // future_0, at 3600 seconds, is then the oldest.
    fs::path p = diag_dir() / ("stream_diag_future_" + std::to_string(i) + ".json");
    test::write_file(p, "{}");
    fs::last_write_time(p, fs::file_time_type::clock::now() + 3600s + i * 1s);
  }
  auto future = run({{"export_stream_diagnostics"}});
  written = ok_value(future.answers[0]).get<std::string>();
  EXPECT_TRUE(fs::exists(written)) << "the export answers a file that exists";
  EXPECT_FALSE(fs::exists(diag_dir() / "stream_diag_future_0.json")) << "the oldest other file goes instead";
  std::size_t count = 0;
  for (const auto& e : fs::directory_iterator(diag_dir())) count += is_stream_diagnostics_name(e.path().filename().string());
  // 40 planted files plus the export, less the one removed, leave exactly 40: the file that is
  // kept regardless still counts towards the limit.
  EXPECT_EQ(count, 40u);
}

TEST_F(StreamDiagnosticsFiles, ReadAnswersOnlyFilesInsideTheFolder) {
  fs::create_directories(diag_dir() / "sub");
  test::write_file(diag_dir() / "stream_diag_5.json", "{\"a\": 1}");
  test::write_file(diag_dir() / "sub" / "notes.txt", "inside");
  // The bytes 0xff and 0xfe never occur in valid UTF-8. The reply is JSON text, so such content
  // has to be answered with an error and not passed on.
  test::write_file(diag_dir() / "bad.json", std::string("\xff\xfe", 2));
  test::write_file(appdata() / "secret.txt", "outside");
  test::write_file(appdata() / "orvex" / "diagnostics_twin" / "x.json", "twin");
  ASSERT_EQ(::symlink((appdata() / "secret.txt").c_str(), (diag_dir() / "stream_diag_link.json").c_str()), 0);
  // This link leads to the parent of the diagnostics folder, so the check must follow links before
  // it judges a path. Shortened as plain text, up/diagnostics/../../secret.txt looks like
  // secret.txt inside the folder; followed through the link it ends at the secret.txt outside. By
  // the same rule up/diagnostics/stream_diag_5.json leads back inside and is answered.
  ASSERT_EQ(::symlink((appdata() / "orvex").c_str(), (diag_dir() / "up").c_str()), 0);
  const std::string dir = diag_dir().string();
  const std::string outside = R"("error":"Diagnostics file is outside the allowed directory")";
  struct Case {
    std::string path;
    std::string answer;
  } cases[] = {
      {dir + "/stream_diag_5.json", R"("ok":"{\"a\": 1}")"},
      {dir + "/./sub/../stream_diag_5.json", R"("ok":"{\"a\": 1}")"},
      {dir + "/sub/notes.txt", R"("ok":"inside")"},
      {dir + "/../../secret.txt", outside},
      {(appdata() / "secret.txt").string(), outside},
      {dir + "/stream_diag_link.json", outside},
      {dir + "/up/diagnostics/../../secret.txt", outside},
      {dir + "/up/diagnostics/stream_diag_5.json", R"("ok":"{\"a\": 1}")"},
      // A sibling whose name begins with the folder's name lies outside.
      {dir + "_twin/x.json", outside},
      {dir + "/missing.json", R"x("error":"No such file or directory (os error 2)")x"},
      {dir, R"x("error":"Is a directory (os error 21)")x"},
      {dir + "/bad.json", R"("error":"stream did not contain valid UTF-8")"},
  };
  std::vector<test::Call> calls;
  for (const auto& c : cases) calls.push_back({"read_stream_diagnostics_file", JsonValue({{"path", c.path}}).dump()});
  // The state file itself is refused as well.
  calls.push_back({"save_settings", R"({"settings":{"output":[1,1,1,1,1,"x"],"rtmp_targets":[],"performance_mode":false,"theme":""}})"});
  // The settings are saved first so that the state file is written before the read asks for it.
  // The refusal then rests on where the file lies, not on its absence, which has a different
  // answer.
  calls.push_back({"read_stream_diagnostics_file", JsonValue({{"path", state_file().string()}}).dump()});
  auto s = run(calls);
  ASSERT_EQ(s.status, 0) << s.log;
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(s.answers[i], cases[i].answer) << cases[i].path;
  EXPECT_EQ(s.answers.back(), outside);
}

// A pipe, a device or a huge file inside the folder is answered at once with
// a refusal: never waited on, never read into memory.
TEST_F(StreamDiagnosticsFiles, ReadRefusesWhatIsNotASmallRegularFile) {
  fs::create_directories(diag_dir());
  // Opening a pipe for reading normally blocks until a writer appears, and none ever does here. A
  // reader that opened it the plain way would hang the session.
  ASSERT_EQ(::mkfifo((diag_dir() / "stream_diag_fifo.json").c_str(), 0600), 0);
  {
    // The inner block closes the empty file before it is resized.
    std::ofstream huge(diag_dir() / "stream_diag_huge.json");
  }
  fs::resize_file(diag_dir() / "stream_diag_huge.json", std::uintmax_t{300} << 20);  // sparse: no disk taken
  // The limit itself is allowed: 1048576 bytes are read, and the next file, one byte longer, is
  // refused.
  test::write_file(diag_dir() / "stream_diag_edge.json", std::string(std::size_t{1} << 20, ' '));
  test::write_file(diag_dir() / "stream_diag_over.json", std::string((std::size_t{1} << 20) + 1, ' '));
  const std::string dir = diag_dir().string();
  struct Case {
    std::string path;
    // Only the beginning is compared, because the answer for the edge file carries a whole
    // mebibyte of blanks.
    std::string answer;  // the answer's beginning
  } cases[] = {
      {dir + "/stream_diag_fifo.json", R"("error":"Diagnostics file is not a regular file")"},
      {dir + "/stream_diag_huge.json", R"("error":"Diagnostics file is larger than 1 MiB")"},
      {dir + "/stream_diag_over.json", R"("error":"Diagnostics file is larger than 1 MiB")"},
      {dir + "/stream_diag_edge.json", R"("ok":"    )"},
  };
  std::vector<test::Call> calls;
  for (const auto& c : cases) calls.push_back({"read_stream_diagnostics_file", JsonValue({{"path", c.path}}).dump()});
  auto s = run(calls);
  ASSERT_EQ(s.status, 0) << s.log;
  ASSERT_EQ(s.answers.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(s.answers[i].substr(0, cases[i].answer.size()), cases[i].answer) << cases[i].path;
}

// A link planted at the names the next exports will take is replaced by the
// export's own file; what it points at is never written.
TEST_F(StreamDiagnosticsFiles, ExportNeverWritesThroughAPlantedLink) {
  fs::create_directories(diag_dir());
  const fs::path precious = appdata() / "precious.txt";
  test::write_file(precious, "precious");
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The loop covers the names from one second ago to 29 seconds ahead, 31 links in all, so both
  // exports should meet a planted link even if the session is slow to start.
  for (auto t = now - 1; t < now + 30; ++t)
    ASSERT_EQ(::symlink(precious.c_str(), (diag_dir() / stream_diagnostics_file_name(static_cast<std::uint64_t>(t))).c_str()), 0);
  auto s = run({{"export_stream_diagnostics"}, {"export_stream_diagnostics"}});
  ASSERT_EQ(s.status, 0) << s.log;
  EXPECT_EQ(test::read_file(precious), "precious");
  for (const auto& answer : s.answers) {
    fs::path written = ok_value(answer).get<std::string>();
    // The link check is needed beside the next one, because is_regular_file follows links and
    // would also accept a link to precious.txt.
    EXPECT_FALSE(fs::is_symlink(written)) << written;
    EXPECT_TRUE(fs::is_regular_file(written)) << written;
    EXPECT_TRUE(JsonValue::parse(test::read_file(written)).contains("generated_at_epoch"));
    EXPECT_EQ(test::file_mode(written), 0600u) << written;
  }
  // The folder is walked directly because a name beginning with a dot does not match the
  // diagnostics pattern and would not appear in the listing.
  for (const auto& e : fs::directory_iterator(diag_dir()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << "a temporary is left: " << e.path();
}

TEST_F(StreamDiagnosticsFiles, AMissingFolderFailsTheReadOnThePathBeforeTheFolderIsMade) {
  auto s = run({{"read_stream_diagnostics_file", JsonValue({{"path", (diag_dir() / "x.json").string()}}).dump()}});
  EXPECT_EQ(s.answers[0], R"x("error":"No such file or directory (os error 2)")x");
  // Unlike the listing, which creates the folder when it is missing, a read must leave the disk as
  // it found it.
  EXPECT_FALSE(fs::exists(diag_dir()));
}

TEST(StreamDiagnosticsExport, ALiveUrlPastedWithTheKeyIsWrittenAndLoggedMasked) {
  ORVEX_SKIP_WITHOUT_FFMPEG();
  test::RtmpServer server;
  ORVEX_SKIP_WITHOUT_RTMP_SERVER(server);
  const std::string key = "pasted_key_77";
  // The key in the url and in its field, and in the url alone.
  for (const std::string& key_field : {key, std::string()}) {
    SCOPED_TRACE("key field: '" + key_field + "'");
    // Each pass gets its own folder, environment and log capture, so nothing from the first pass
    // can satisfy or spoil the second. The capture starts before the engine is created and
    // therefore sees the lines logged while the stream starts.
    test::TempDir appdata;
    test::ScopedEnv env("APPDATA", appdata.path().c_str());
    test::LogCapture logs;
    AppState state = AppState::default_state();
    state.settings.output = {320, 180, 30, 500, 64, "libx264"};
    auto handle = make_app_state_handle(state);
    SharedState shared = SharedState::create(handle, std::make_shared<MediaEngine>(handle));
    {
      std::unique_lock lock(shared.engine->mutex());
      ASSERT_TRUE(shared.engine->get()->start_stream(
          *PublishTarget::check({"Main", server.live_url() + "/" + key, key_field, std::nullopt})));
    }
    // The result is declared outside the lock's block because it is checked after the lock is
    // released. It starts as a failure, so it cannot pass unless the export assigns it.
    Result<std::string> path = fail("not written");
    {
      std::unique_lock lock(shared.engine->mutex());
      // The export has to run before stop_stream, since the text is expected to show "live": true
      // and the masked url. Both calls happen under the engine's mutex, as the start did.
      path = write_stream_diagnostics(*shared.engine->get(), shared);
      shared.engine->get()->stop_stream();
    }
    ASSERT_TRUE(path) << path.message();
    std::string text = test::read_file(*path);
    EXPECT_EQ(text.find(key), std::string::npos) << text;
    EXPECT_NE(text.find("\"rtmp_url\": \"" + server.live_url() + "/****\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"live\": true"), std::string::npos) << text;
    // Finding the start message proves that the capture works; without it, the empty search for
    // the key below would prove nothing.
    EXPECT_FALSE(logs.matching("Stream started").empty());
    EXPECT_TRUE(logs.matching(key).empty());
  }
}

}  // namespace
}  // namespace orvex
