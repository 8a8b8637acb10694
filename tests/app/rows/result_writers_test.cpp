/*
 * Checks the exact JSON text that the result writers append to a string, down to key order,
 * escapes and commas. The list writers must add a complete array behind whatever the string
 * already holds. The entry writers add one member to an object that the caller opens and closes,
 * so the comma in front depends on what was written before. Two of the settings entries are also
 * written through a json::CompactWriter.
 */
#include "app/rows/result_writers.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace orvex;

TEST(ResultWriters, Lists) {
  struct Case { const char* name; std::function<void(std::string&)> write; const char* expected; };
  const Case cases[] = {
      {"no devices", [](std::string& o) { write_audio_device_list_json({}, o); }, "[]"},
      {"no cameras", [](std::string& o) { write_camera_list_json({}, o); }, "[]"},
      {"no targets", [](std::string& o) { write_capture_target_list_json({}, o); }, "[]"},
      {"no hotkeys", [](std::string& o) { write_hotkey_list_json({}, o); }, "[]"},
      {"devices",
       [](std::string& o) {
         // The first name holds real quotes and one backslash, which must come out escaped, while
         // the Cyrillic name stays as plain UTF-8.
         write_audio_device_list_json({{"alsa_input.1", "Mic \"Pro\" \\ 2", 48000, 2}, {"m2", "Микрофон", 44100, 1}}, o);
       },
       R"([{"id":"alsa_input.1","name":"Mic \"Pro\" \\ 2","sample_rate":48000,"channels":2},)"
       R"({"id":"m2","name":"Микрофон","sample_rate":44100,"channels":1}])"},
      {"cameras",
       [](std::string& o) { write_camera_list_json({{"/dev/video0", "Cam", {{1920, 1080}, {1280, 720}}}, {"c2", "B", {}}}, o); },
       R"([{"id":"/dev/video0","name":"Cam","resolutions":[[1920,1080],[1280,720]]},{"id":"c2","name":"B","resolutions":[]}])"},
      {"targets",
       [](std::string& o) { write_capture_target_list_json({{"display:1", "screen", 1920, 1080}, {"window:7", "Ed\titor", 0, 0}}, o); },
       R"([{"id":"display:1","name":"screen","width":1920,"height":1080},{"id":"window:7","name":"Ed\titor","width":0,"height":0}])"},
      {"hotkeys",
       [](std::string& o) { write_hotkey_list_json({{"scene_1", "F1"}, {"start_stream", "CmdOrCtrl+Shift+S"}}, o); },
       R"([{"action":"scene_1","accelerator":"F1"},{"action":"start_stream","accelerator":"CmdOrCtrl+Shift+S"}])"},
  };
  for (const auto& c : cases) {
    // The text already there must survive, which shows that a writer appends and does not clear
    // its output.
    std::string out = "prefix:";
    c.write(out);
    EXPECT_EQ(out, std::string("prefix:") + c.expected) << c.name;
  }
}

TEST(ResultWriters, SettingsEntriesPlaceTheirSeparator) {
  // Behind the open brace the first entry takes no comma, the next two do; the empty hotkey list
  // is still written, as [].
  std::string out = "{";
  write_transition_settings_entry(TransitionConfig{TransitionKind::slide_left, 300}, out);
  write_recording_settings_entry(RecordingSettings{"/v", "mp4", 18}, out);
  write_hotkey_settings_entry({}, out);
  out += "}";
  EXPECT_EQ(out, R"({"transition":{"kind":"slide_left","duration_ms":300},)"
                 R"("recording":{"output_dir":"/v","format":"mp4","quality_crf":18},"hotkeys":[]})");

  std::string via_writer;
  json::CompactWriter w(via_writer);
  w.begin_object();
  w.key("theme");
  w.string("t");
  write_hotkey_settings_entry({{"a", "F2"}}, w);
  // A default TransitionConfig comes out as a cut of 500 ms.
  write_transition_settings_entry(TransitionConfig{}, w);
  w.end_object();
  EXPECT_EQ(via_writer, R"({"theme":"t","hotkeys":[{"action":"a","accelerator":"F2"}],"transition":{"kind":"cut","duration_ms":500}})");
}

TEST(ResultWriters, AiSidecarEntry) {
  // The object is left open after one member, so the entry has to begin with a comma.
  std::string out = "{\"ffmpeg\":null";
  write_ai_sidecar_diagnostics_entry(AiSidecarStatus{true, "/opt/side car", false, true}, out);
  out += "}";
  EXPECT_EQ(out, R"({"ffmpeg":null,"ai_sidecar":{"configured":true,"executable":"/opt/side car","available":false,"custom_args":true}})");

  std::string alone;
  // An unset executable is written as null, not left out.
  write_ai_sidecar_status_json(AiSidecarStatus{}, alone);
  EXPECT_EQ(alone, R"({"configured":false,"executable":null,"available":false,"custom_args":false})");
}

TEST(ResultWriters, CaptureReadiness) {
  // The values are positional, and neighbouring booleans differ in both rows, so a swap of two
  // neighbours in the struct or the writer would show.
  CaptureReadiness screen{true, false, true, 2, "2 displays", {}};
  CaptureReadiness window{false, true, false, 0, "No windows", {"no \"X\" display", "b"}};
  std::string out = "{";
  write_capture_readiness_json("screen", screen, out);
  write_capture_readiness_json("window", window, out);
  out += "}";
  EXPECT_EQ(out,
            R"({"screen":{"ready":true,"permission_required":false,"permission_granted":true,"targets_detected":2,"summary":"2 displays","blockers":[]},)"
            R"("window":{"ready":false,"permission_required":true,"permission_granted":false,"targets_detected":0,"summary":"No windows","blockers":["no \"X\" display","b"]}})");
}
