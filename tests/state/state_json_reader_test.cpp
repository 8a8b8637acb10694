/*
 * Checks what AppState::from_json_text accepts, which values it fills in, and the exact message
 * and position it reports when it refuses a text. The helpers build JSON from the inside out:
 * extra members go into a settings or source object, and that goes into a whole state, so a case
 * spells out only the part it is about. The failure tables compare the complete message, with the
 * column worked out from a marker in the same text. Other tests inspect the AppState that comes
 * back, or write it with write_app_state_pretty and read it again, which ties the reader, the
 * writer and check_storable_config to one another.
 */
#include "state/model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "state/record_writers.hpp"
#include "state/state_json_reader.hpp"
#include "support/log_capture.hpp"

using namespace orvex;

namespace {

const std::string kOutput =
    R"({"width":1920,"height":1080,"fps":60,"video_bitrate":6000,"audio_bitrate":160,"encoder":"libx264"})";

// `extra` is pasted behind the last member, so it must start with its own comma, as in
// `,"hotkeys":[]`. A case that needs a broken or partial output object passes it as `output`,
// which replaces the whole value.
std::string settings_text(const std::string& extra = "", const std::string& output = kOutput) {
  return R"({"output":)" + output + R"(,"rtmp_targets":[],"performance_mode":false,"theme":"dark")" + extra + "}";
}

// The scene list is empty although the active id is "s1". The reader accepts that, so a failure in
// such a text comes from the settings.
std::string state_with_settings(const std::string& settings) {
  return R"({"scenes":[],"active_scene_id":"s1","settings":)" + settings + "}";
}

// This is the first place in a source's text where `"x":0` occurs. The float range test relies on
// that when it searches for those 5 bytes and puts a larger number there.
const std::string kTransform = R"({"x":0,"y":0,"width":1,"height":1,"rotation":0,"opacity":1})";

// With no `extra`, the only `{}` in this text is the value of config. Several tests search for it
// and replace those 2 bytes with their own config, so adding another empty object in front of it
// would redirect them. `extra` needs a leading comma, as in settings_text.
std::string source_text(const std::string& extra = "") {
  return R"({"id":"a","name":"A","kind":"image","transform":)" + kTransform +
         R"(,"visible":true,"locked":false,"config":{})" + extra + "}";
}

// Three objects and two arrays are open when a member of the source is read: the state, scenes,
// the scene, sources and the source. The nesting tests count on these five levels.
std::string state_with_source(const std::string& source) {
  return R"({"scenes":[{"id":"s1","name":"Scene 1","sources":[)" + source + R"(]}],"active_scene_id":"s1","settings":)" +
         settings_text() + "}";
}

// `kind` is the last member of the filter, so the filter's closing brace follows it directly. That
// is why markers for failures among the kind's members end in two braces, as in
// `{"type":"blur"}}`.
std::string filter_text(const std::string& kind) {
  return state_with_source(source_text(R"(,"filters":[{"id":"f","name":"F","enabled":true,"kind":)" + kind + "}]"));
}

// A refused text is recorded as a failure together with its message, but the test goes on with an
// empty AppState. Callers therefore use at(0) or assert the size before they index into the
// scenes.
AppState read_ok(const std::string& text) {
  auto r = AppState::from_json_text(text);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.message()) << "\n" << text;
  return r.ok() ? std::move(*r) : AppState{};
}

// " at line L column C" for the index just past the first `marker` in `text`.
std::string position_after(const std::string& text, const std::string& marker) {
  auto at = text.find(marker);
  // The returned text can match no reader message, so a mistyped marker shows up as a failed
  // comparison that quotes the marker.
  if (at == std::string::npos) return "marker not found: " + marker;
  std::size_t index = at + marker.size();
  // The search starts at the last byte of the marker, so a newline that ends the marker counts as
  // the start of the current line and gives column 0.
  auto line_start = text.rfind('\n', index == 0 ? 0 : index - 1);
  std::size_t line = 1;
  // Each comparison adds 1 for a newline and 0 for any other byte, so the line number is one more
  // than the newlines in front of the position.
  for (std::size_t i = 0; i < index; ++i) line += text[i] == '\n';
  std::size_t column = line_start == std::string::npos ? index : index - line_start - 1;
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// nested("[", "]", 2) gives `[[]]`. With an empty `close` only the opening half is produced, which
// serves as a marker that ends at a chosen depth.
std::string nested(const std::string& open, const std::string& close, int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

}  // namespace

// A failure names its cause and where reading stopped. `marker` locates the
// position on line 1: the column is the index just past its first occurrence.
TEST(StateJsonRead, FailuresCarryMessageAndPosition) {
  struct Case {
    std::string text;
    std::string message;
    // The first occurrence counts, so a marker needs enough text around it to be found nowhere
    // earlier. That is why many of them start at the member's name and not at the value.
    std::string marker;
  };
  const std::string src = R"("sources":[)";
  // The position lies past the last byte the reader had taken. `{"x":[1 2]}` fails at column 9,
  // past the 2 that should have been a comma. A scalar of the wrong type is placed past its end,
  // but a list or map of the wrong type in front of its opening bracket: `{"scenes":{}}` gives
  // column 10. A duplicate field is placed behind the repeated key and the spaces after it, before
  // the colon. In the last case the state and settings are two levels, so the 126th nested object
  // is the 128th level and fails.
  const Case cases[] = {
      // text level
      {state_with_settings(settings_text()) + " x", "trailing characters", "} x"},
      {"[", "EOF while parsing a list", "["},
      {R"({"scenes":[],)", "EOF while parsing a value", R"({"scenes":[],)"},
      {R"({"scenes":[])", "EOF while parsing an object", R"({"scenes":[])"},
      {R"({"scenes":[],})", "trailing comma", R"({"scenes":[],})"},
      {R"({"x":[1 2]})", "expected `,` or `]`", R"({"x":[1 2)"},
      {R"({"scenes":[] "x":1})", "expected `,` or `}`", R"({"scenes":[] ")"},
      {R"({5:1})", "key must be a string", "{5"},
      {R"({"scenes" [])", "expected `:`", R"({"scenes" [)"},
      {R"({"scenes":nul})", "expected ident", R"({"scenes":nul})"},
      {R"({"scenes":)", "EOF while parsing a value", R"({"scenes":)"},
      {R"({"sce)", "EOF while parsing a string", R"({"sce)"},
      {"\xEF\xBB\xBF{}", "expected value", "\xEF"},
      // records
      {"5", "invalid type: integer `5`, expected struct AppState", "5"},
      {R"("x")", "invalid type: string \"x\", expected struct AppState", R"("x")"},
      {R"({"scenes":{}})", "invalid type: map, expected a sequence", R"({"scenes":)"},
      {R"([[],"a"])", "invalid length 2, expected struct AppState with 5 elements", R"([[],"a"])"},
      {state_with_settings(settings_text(R"(,"hotkeys":null)")), "invalid type: null, expected a sequence",
       R"("hotkeys":null)"},
      {state_with_settings(settings_text(R"(,"transition":{"kind":"cut"})")), "missing field `duration_ms`",
       R"({"kind":"cut"})"},
      {state_with_settings(settings_text(R"(,"transition":{"kind":{"fade":1},"duration_ms":5})")),
       "invalid type: integer `1`, expected unit", R"({"fade":1)"},
      {state_with_settings(settings_text(R"(,"transition":{"kind":{"fade":null,"x":null},"duration_ms":5})")),
       "expected value", R"({"fade":null)"},
      {state_with_settings(settings_text(R"(,"transition":{"kind":{},"duration_ms":5})")), "expected value",
       R"("kind":{})"},
      {state_with_settings(settings_text(R"(,"transition":{"kind":5,"duration_ms":5})")), "expected value",
       R"("kind":5)"},
      {state_with_settings(settings_text(R"(,"transition":{"kind":"wipe","duration_ms":5})")),
       "unknown variant `wipe`, expected one of `cut`, `fade`, `slide_left`, `slide_right`", R"("wipe")"},
      {state_with_settings(settings_text(R"(,"transition":{"kind":"cut","duration_ms":-5})")),
       "invalid value: integer `-5`, expected u64", "-5"},
      {state_with_settings(settings_text(R"(,"transition":{"kind":"cut","duration_ms":18446744073709551616})")),
       "invalid type: floating point `1.8446744073709552e+19`, expected u64", "18446744073709551616"},
      {state_with_settings(settings_text("", R"({"fps":60.0})")), "invalid type: floating point `60.0`, expected u8",
       "60.0"},
      {state_with_settings(settings_text("", R"({"fps":300})")), "invalid value: integer `300`, expected u8",
       "300"},
      {state_with_settings(settings_text("", R"({"fps":-0})")), "invalid type: floating point `-0.0`, expected u8",
       "-0"},
      {state_with_settings(settings_text("", R"({"fps":1e2})")), "invalid type: floating point `100.0`, expected u8",
       "1e2"},
      {state_with_settings(settings_text("", R"({"fps":[1]})")), "invalid type: sequence, expected u8",
       R"({"fps":)"},
      {state_with_settings(settings_text("", R"({"fps":"60"})")), "invalid type: string \"60\", expected u8",
       R"("60")"},
      {state_with_settings(settings_text("", R"({"fps":1,"fps":2})")), "duplicate field `fps`",
       R"({"fps":1,"fps")"},
      {state_with_settings(settings_text("", R"({"fps":1,"fps" :2})")), "duplicate field `fps`",
       R"({"fps":1,"fps" )"},
      {state_with_settings(R"({"output":5})"), "invalid type: integer `5`, expected struct OutputSettings",
       R"({"output":5)"},
      {state_with_settings(R"({"rtmp_targets":[["l","u"]]})"),
       "invalid length 2, expected struct RtmpTarget with 4 elements", R"(["l","u"])"},
      {state_with_settings(R"({"rtmp_targets":[["l","u","k",null,5]]})"), "trailing characters",
       R"(["l","u","k",null,5)"},
      {state_with_settings(R"({"rtmp_targets":[["l","u","k",null,]]})"), "trailing comma",
       R"(["l","u","k",null,])"},
      {state_with_source(R"({"id":"a","id":"b"})"), "duplicate field `id`", R"({"id":"a","id")"},
      {state_with_source(source_text(R"(,"kind":"image")")), "duplicate field `kind`", R"("config":{},"kind")"},
      {state_with_source(source_text().replace(0, 1, "{\"kind\":\"Screen\",")),
       "unknown variant `Screen`, expected one of `screen`, `window`, `game`, `camera`, `image`, `browser`, "
       "`audio_input`, `text`",
       R"("Screen")"},
      {state_with_source(source_text(R"(,"ai_filters":{})")), "missing field `background_mode`",
       R"("ai_filters":{})"},
      {state_with_source(R"(["a","A","image",)" + kTransform + R"(,true])"),
       "invalid length 7, expected struct SceneSource with 12 elements", R"(,true])"},
      {state_with_source(source_text(R"(,"audio":[null,0.0,false,false,0])")),
       "invalid length 5, expected struct AudioSettings with 6 elements", R"([null,0.0,false,false,0])"},
      {state_with_source(source_text(R"(,"audio":{"gain_db":true})")),
       "invalid type: boolean `true`, expected f32", R"("gain_db":true)"},
      {state_with_source(source_text(R"(,"visible":null)")), "duplicate field `visible`", R"("config":{},"visible")"},
      {state_with_source(source_text().replace(0, 1, R"({"preview_enabled":null,)")),
       "invalid type: null, expected a boolean", R"("preview_enabled":null)"},
      {state_with_source(source_text(R"(,"audio":{"gain_db":0,"mute":false,"monitor":false,"sync_offset_ms":2147483648})")),
       "invalid value: integer `2147483648`, expected i32", "2147483648"},
      // filter kinds
      {filter_text(R"({"type":"blur"})"), "missing field `radius`", R"({"type":"blur"}})"},
      {filter_text(R"({"type":"blur","radius":2.5})"), "invalid type: floating point `2.5`, expected u32",
       R"({"type":"blur","radius":2.5}})"},
      {filter_text(R"({"type":"blur","radius":-1})"), "invalid value: integer `-1`, expected u32",
       R"({"type":"blur","radius":-1}})"},
      {filter_text(R"({"radius":1,"type":"blur","radius":2})"), "duplicate field `radius`",
       R"({"radius":1,"type":"blur","radius":2}})"},
      {filter_text(R"({"radius":1})"), "missing field `type`", R"({"radius":1})"},
      {filter_text(R"({"type":"glow"})"),
       "unknown variant `glow`, expected one of `chroma_key`, `color_correction`, `sharpen`, `blur`",
       R"({"type":"glow")"},
      {filter_text(R"({"type":5})"), "invalid type: integer `5`, expected variant identifier", R"({"type":5)"},
      {filter_text(R"({"type":"blur","type":"blur"})"), "duplicate field `type`", R"({"type":"blur","type")"},
      {filter_text(R"("blur")"), "invalid type: string \"blur\", expected internally tagged enum FilterKind",
       R"("kind":"blur")"},
      {filter_text(R"([])"), "missing field `type`", R"("kind":[])"},
      {filter_text(R"(["sharpen",1.5,2])"), "invalid length 2, expected 1 element in sequence",
       R"(["sharpen",1.5,2]})"},
      {filter_text(R"(["chroma_key","#00ff00"])"),
       "invalid length 1, expected struct variant FilterKind::ChromaKey with 3 elements",
       R"(["chroma_key","#00ff00"]})"},
      {filter_text(R"({"type":"sharpen","strength":"x"})"), "invalid type: string \"x\", expected f32",
       R"("strength":"x"}})"},
      {filter_text(R"({"type":"sharpen","strength":1,"x":[1,]})"), "trailing comma", "[1,]"},
      // strings
      {state_with_settings(settings_text(R"(,"chosen_preset":"a\qb")")), "invalid escape", R"("a\q)"},
      {state_with_settings(settings_text(R"(,"chosen_preset":"\u12G4")")), "invalid escape", R"("\u12G)"},
      {state_with_settings(settings_text(R"(,"chosen_preset":"\udc00")")), "lone leading surrogate in hex escape",
       R"("\udc00)"},
      {state_with_settings(settings_text(R"(,"chosen_preset":"\ud800\u0041")")),
       "lone leading surrogate in hex escape", R"("\ud800\u0041)"},
      {state_with_settings(settings_text(R"(,"chosen_preset":"\ud800x")")), "unexpected end of hex escape",
       R"("\ud800x)"},
      {state_with_settings(settings_text(R"(,"chosen_preset":"\ud800\n")")), "unexpected end of hex escape",
       R"("\ud800\n)"},
      {state_with_settings(settings_text(",\"chosen_preset\":\"a\tb\"")),
       "control character (\\u0000-\\u001F) found while parsing a string", "\"a\t"},
      {state_with_settings(settings_text(",\"chosen_preset\":\"a\xff\xfe b\"")), "invalid unicode code point",
       "\xfe b\""},
      {state_with_settings(settings_text(",\"chosen_preset\":\"\xed\xa0\x80\"")), "invalid unicode code point",
       "\xa0\x80\""},
      {state_with_settings(settings_text(",\"x\":\"\xc3\"")), "invalid unicode code point", "\"\xc3\""},
      // numbers
      {state_with_source(source_text().replace(source_text().find("{}"), 2, R"({"n":1e400})")),
       "number out of range", "1e400"},
      {state_with_source(source_text().replace(source_text().find("{}"), 2, R"({"n":01})")), "invalid number",
       R"("n":01)"},
      {state_with_source(source_text().replace(source_text().find("{}"), 2, R"({"n":1.})")), "invalid number",
       R"("n":1.})"},
      {state_with_source(source_text().replace(source_text().find("{}"), 2, R"({"n":-x})")), "invalid number",
       R"("n":-x)"},
      {state_with_source(source_text().replace(source_text().find("{}"), 2, R"({"n":1e+})")), "invalid number",
       R"("n":1e+})"},
      // nesting: 127 levels may be open, the 128th fails, in config and in unknown members alike
      {state_with_source(source_text().replace(source_text().find("{}"), 2, nested("[", "]", 123))),
       "recursion limit exceeded", R"("config":)" + std::string(123, '[')},
      {state_with_settings(settings_text(R"(,"v":)" + nested("{\"a\":", "}", 126))), "recursion limit exceeded",
       R"("v":)" + nested("{\"a\":", "", 125) + "{"},
  };
  for (const auto& c : cases) {
    auto r = AppState::from_json_text(c.text);
    auto at = c.text.find(c.marker);
    // Both problems are reported without leaving the loop, so one bad row does not hide the
    // results of the rows after it. Without the check on `at`, a missing marker would produce a
    // meaningless column.
    if (r.ok() || at == std::string::npos) {
      ADD_FAILURE() << "read or marker not found: " << c.text;
      continue;
    }
    // The texts hold no raw newline, so the byte index past the marker is also the column. The
    // text `5` with the marker `5` gives 0 + 1, hence column 1.
    std::string expected = c.message + " at line 1 column " + std::to_string(at + c.marker.size());
    EXPECT_EQ(r.message(), expected) << c.text;
  }
}

// Covers what the single-line table cannot: newlines move the line on and restart the column at 0,
// and columns count bytes, not characters.
TEST(StateJsonRead, PositionsCountLinesAndBytesOfTheLine) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{}", "missing field `scenes` at line 1 column 2"},
      {"{\n  \"scenes\": 5\n}", "invalid type: integer `5`, expected a sequence at line 2 column 13"},
      {"{\n}", "missing field `scenes` at line 2 column 1"},
      {"{\n", "EOF while parsing an object at line 2 column 0"},
      {"{\n\"scenes\": [\n  ],\n  \"\xc3\xa9\": [", "EOF while parsing a list at line 4 column 9"},
      {"{\"scenes\":[], \"active_scene_id\":\"x\",\n\"settings\": \"\"}",
       "invalid type: string \"\", expected struct AppSettings at line 2 column 14"},
  };
  for (const auto& c : cases) {
    auto r = AppState::from_json_text(c.text);
    // Ends the test at the first text that is accepted, because the next line asks for a failure
    // message.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.message(), c.message);
  }
}

// The helper's text leaves out every member checked in the first part, so the values seen here
// come from the reader or from the types' own initial values.
TEST(StateJsonRead, MissingMembersTakeTheirDefaults) {
  AppState s = read_ok(state_with_source(source_text()));
  EXPECT_FALSE(s.studio_mode);
  EXPECT_FALSE(s.studio_preview_scene_id);
  EXPECT_EQ(s.settings.hotkeys, default_hotkeys());
  EXPECT_EQ(s.settings.transition, (TransitionConfig{TransitionKind::cut, 500}));
  EXPECT_EQ(s.settings.recording, (RecordingSettings{"", "mkv", 23}));
  // One check covers three optional members: the expression is false only if none of them holds a
  // value.
  EXPECT_FALSE(s.settings.chosen_preset || s.settings.marlowix_bot_id || s.settings.marlowix_overlay_id);
  EXPECT_EQ(s.settings.marlowix_origin, "https://api.marlowix.com");
  // The counterpart of the line above: a member that is present replaces the default.
  EXPECT_EQ(read_ok(state_with_settings(settings_text(R"(,"marlowix_origin":"http://127.0.0.1:9")")))
                .settings.marlowix_origin,
            "http://127.0.0.1:9");
  const SceneSource& src = s.scenes.at(0).sources.at(0);
  // These two flags default to true while studio_mode defaults to false, so absent booleans do not
  // share one default.
  EXPECT_TRUE(src.preview_enabled);
  EXPECT_TRUE(src.on_air_enabled);
  EXPECT_EQ(src.ai_filters, AiFilters{});
  EXPECT_EQ(src.audio, AudioSettings{});
  // Comparing with AudioSettings{} would still pass if the type's own defaults changed. The
  // literal values pin down what a state without these members means.
  EXPECT_EQ(src.audio.filters.noise_gate_db, -45.0f);
  EXPECT_EQ(src.audio.filters.eq_preset, "flat");
  EXPECT_TRUE(src.filters.empty());

  // Present members are never treated as absent; an empty list is no hotkeys.
  EXPECT_TRUE(read_ok(state_with_settings(settings_text(R"(,"hotkeys":[])"))).settings.hotkeys.empty());
  // device_id may be left out of an audio object.
  AppState a = read_ok(state_with_source(source_text(
      R"(,"audio":{"gain_db":-3,"mute":true,"monitor":false,"sync_offset_ms":-20,"filters":[true,-30,false,false,true,"voice"]})")));
  // `audio` refers into `a`, which has to stay a named variable for as long as the checks below
  // run.
  const AudioSettings& audio = a.scenes[0].sources[0].audio;
  EXPECT_FALSE(audio.device_id);
  // The text holds the integer -3; a float member accepts integers. The reverse does not hold, as
  // `"fps":60.0` is refused in the failure table.
  EXPECT_EQ(audio.gain_db, -3.0f);
  EXPECT_EQ(audio.sync_offset_ms, -20);
  // The nested filters were given as an array, so its six values are assigned by place and not by
  // name.
  EXPECT_EQ(audio.filters, (AudioFilters{true, -30.0f, false, false, true, "voice"}));
}

// Records may be written as objects or as arrays whose places follow a fixed member order. Members
// at the end of an array may be left out if they have a default or are optional.
TEST(StateJsonRead, ArrayFormsAndObjectFormsReadAlike) {
  // The state has five places and three are given here: scenes, active scene id and settings. The
  // two studio members are left to their defaults. Stopping after two places is an error, as
  // `[[],"a"]` shows in the failure table.
  AppState s = read_ok(R"([[["s1","Scene 1",[]]],"s1",)" + settings_text() + "]");
  ASSERT_EQ(s.scenes.size(), 1u);
  EXPECT_EQ(s.scenes[0].id, "s1");
  EXPECT_EQ(s.scenes[0].name, "Scene 1");
  EXPECT_FALSE(s.studio_mode);
  EXPECT_FALSE(s.studio_preview_scene_id);
  // The settings text names no hotkeys, so this counts the default list.
  EXPECT_EQ(s.settings.hotkeys.size(), 14u);

  // Eight places are filled, among them one null for an optional member between the theme and the
  // recording settings. The members after the transition are left out. Inside, the output, target,
  // recording, hotkey and transition records are arrays too, so the positional form is tested at
  // each depth.
  AppState t = read_ok(state_with_settings(
      R"([[1,2,3,4,5,"e"],[["L","rtmp://x","k"]],true,"t",null,["/r","mp4",18],[["a","F1"]],[{"slide_left":null},7]])"));
  EXPECT_EQ(t.settings.output, (OutputSettings{1, 2, 3, 4, 5, "e"}));
  ASSERT_EQ(t.settings.rtmp_targets.size(), 1u);
  // Three of the four places are given and the last is optional, so it stays empty. With two
  // places the failure table expects `invalid length 2`.
  EXPECT_EQ(t.settings.rtmp_targets[0], (RtmpTarget{"L", "rtmp://x", "k", std::nullopt}));
  EXPECT_EQ(t.settings.recording, (RecordingSettings{"/r", "mp4", 18}));
  EXPECT_EQ(t.settings.hotkeys, (std::vector<HotkeyBinding>{{"a", "F1"}}));
  // The transition kind came in as `{"slide_left":null}`, the object form of a variant without
  // data, and means the same as the plain string.
  EXPECT_EQ(t.settings.transition, (TransitionConfig{TransitionKind::slide_left, 7}));
}

TEST(StateJsonRead, ValuesKeepTheirKinds) {
  std::string text = state_with_source(source_text().replace(
      source_text().find("{}"), 2,
      R"({"width":1,"url":"u","a":1,"a":{"b":[true,null]},"n":-3,"f":1.5,"z":-0,"big":18446744073709551616,"e":"\u00e9\ud83d\ude00\n"})"));
  // A "kind" in object form, an f32 from an integer, an unknown member with a large nested value.
  text.replace(text.find(R"("kind":"image")"), 14, R"("kind":{"browser":null},"extra":{"deep":[[[[{"x":[1,2,{"y":"z"}]}]]]]})");
  AppState s = read_ok(text);
  const SceneSource& src = s.scenes.at(0).sources.at(0);
  EXPECT_EQ(src.kind, SourceKind::browser);
  EXPECT_EQ(src.transform, (Transform{0, 0, 1, 1, 0, 1}));
  // The expected text shows the outcome of each rule: the later `a` wins, the integer that is too
  // large became a floating point number, -0 became -0.0, and the members come out sorted by key.
  EXPECT_EQ(src.config.dump(),
            R"({"a":{"b":[true,null]},"big":1.8446744073709552e+19,"e":"é😀\n","f":1.5,"n":-3,"url":"u","width":1,"z":-0.0})");
  EXPECT_TRUE(src.config["width"].is_number_unsigned());
  // is_number_integer also holds for unsigned values, so the second half is needed to show that -3
  // was stored as signed.
  EXPECT_TRUE(src.config["n"].is_number_integer() && !src.config["n"].is_number_unsigned());
  EXPECT_TRUE(src.config["z"].is_number_float());
  // -0.0 and 0.0 compare equal, so only the sign bit can tell whether the minus sign survived.
  EXPECT_TRUE(std::signbit(src.config["z"].get<double>()));

  // config may be any value, null included.
  EXPECT_TRUE(read_ok(state_with_source(source_text().replace(source_text().find("{}"), 2, "null")))
                  .scenes[0].sources[0].config.is_null());

}

TEST(StateJsonRead, FilterKindForms) {
  struct Case {
    std::string kind;
    FilterKind expected;
  };
  const Case cases[] = {
      {R"({"radius":4,"type":"blur"})", Blur{4}},
      {R"({"type":"sharpen","strength":1.5,"unknown":[1,{"a":2}]})", Sharpen{1.5f}},
      {R"(["sharpen",1.5])", Sharpen{1.5f}},
      {R"(["chroma_key","#00ff00",0.25,1])", ChromaKey{"#00ff00", 0.25f, 1.0f}},
      {R"({"hue_shift":4,"saturation":3,"contrast":2,"brightness":1,"type":"color_correction"})",
       ColorCorrection{1, 2, 3, 4}},
      {R"({"ty\u0070e":"blur","radius":0})", Blur{0}},
  };
  for (const auto& c : cases) {
    AppState s = read_ok(filter_text(c.kind));
    // read_ok hands back an empty state after a failure, so the size is asserted before scenes[0]
    // is touched.
    ASSERT_EQ(s.scenes.size(), 1u) << c.kind;
    EXPECT_EQ(s.scenes[0].sources[0].filters.at(0).kind, c.expected) << c.kind;
  }
}

// Five containers surround the config value, so 122 nested arrays bring the open levels to 5 + 122
// = 127, which is accepted. One more array makes 128 and is refused. Both sides are tested so that
// the limit cannot move by one unnoticed.
TEST(StateJsonRead, NestingBudgetAllows127OpenLevels) {
  // The state object, "scenes", the scene, "sources", the source, config: 6 levels before the nested arrays.
  std::string text = state_with_source(source_text().replace(source_text().find("{}"), 2, nested("[", "]", 122)));
  read_ok(text);
  EXPECT_FALSE(AppState::from_json_text(
                   state_with_source(source_text().replace(source_text().find("{}"), 2, nested("[", "]", 123))))
                   .ok());
}

// A config is storable exactly when the state that holds it, as the state
// file's writer writes it, reads back.
TEST(StorableConfig, RefusedExactlyWhenTheStateFileCouldNotReadItBack) {
  // Wraps the number 1 in `depth` containers: deep(2, false) is `[[1]]` and deep(1, true) is
  // `{"a":1}`. The call to array() is spelled out because a brace list of a string and a value
  // would otherwise be taken as an object member, and a single value in braces is ambiguous.
  auto deep = [](int depth, bool objects) {
    JsonValue v = 1;
    for (int i = 0; i < depth; ++i) v = objects ? JsonValue{{"a", std::move(v)}} : JsonValue::array({std::move(v)});
    return v;
  };
  // The 122 in the message is the reader's limit of 127 open levels less the five containers
  // around a config. If the state's layout gains or loses a level, this number changes with it.
  const std::string too_deep = "The source config is nested deeper than the state file can hold (at most 122 levels)";
  // The column is appended by each case. It counts within the config's own compact text, not
  // within the state file, and lies past the closing quote of the bad string. `{"path":"pic` is 12
  // bytes, the bad byte is the 13th, and `.png"` ends at 18.
  const std::string not_utf8 =
      "The source config cannot be stored in the state file: invalid unicode code point at line 1 column ";
  struct Case {
    const char* what;
    JsonValue config;
    std::string refusal;  // empty: stored; else the text, or its start
  };
  // The limits are tried with arrays and with objects, since both use up levels. The row of
  // numbers takes extremes of the integer and floating point types, which must be stored without
  // refusal. Bad bytes are tried in a value and in a key, because both are strings to the reader.
  const Case cases[] = {
      {"arrays at the limit", deep(122, false), ""},
      {"objects at the limit", deep(122, true), ""},
      {"arrays past it", deep(123, false), too_deep},
      {"objects far past it", deep(300, true), too_deep},
      {"numbers of every kind", {{"u", UINT64_MAX}, {"i", INT64_MIN}, {"f", -0.0}, {"big", 1e308}, {"tiny", 5e-324}}, ""},
      {"a string that is no UTF-8", {{"path", "pic\xff.png"}}, not_utf8 + "18"},
      {"a key that is no UTF-8", {{"\xc3(", 1}}, not_utf8 + "5"},
  };
  for (const Case& c : cases) {
    // Adds the case's name to whatever fails below, as the checks themselves do not print it.
    SCOPED_TRACE(c.what);
    AppState state = AppState::default_state();
    // Replaces the default scenes with a single bare one, so that the config under test is the
    // only unusual part of the state.
    state.scenes = {Scene{}};
    state.scenes[0].sources = {SceneSource{}};
    state.scenes[0].sources[0].config = c.config;
    // Writing and reading the whole state gives the answer that the check is measured against, so
    // the two cannot drift apart even if the limits change.
    const bool reads_back = AppState::from_json_text(write_app_state_pretty(state)).ok();
    auto checked = state_json::check_storable_config(c.config);
    EXPECT_EQ(checked.ok(), reads_back);
    // Accepted configs compare as an empty text, which lets one line check both the outcome and
    // the wording.
    EXPECT_EQ(checked.ok() ? "" : checked.message(), c.refusal);
  }
}

// A filter kind is read whole before its members are read as the variant's,
// so a failure among them is placed where the reader stands after trying to
// close the filter that holds the kind: past the filter's own closing brace
// or bracket when `kind` is its last member (the line below the kind value's
// end in a pretty file), at the kind value's end when another member follows.
// Its tag is judged where it stands.
TEST(StateJsonRead, FilterMemberFailuresArePlacedWhereTheFilterCloses) {
  struct Case {
    std::string kind;  // one value per line, as the pretty file has it
    std::string message;
    std::string marker;  // the end of the kind value, or the tag for a tag failure
    bool tag = false;    // judged where it stands, whatever follows
  };
  // Each marker ends at the last bracket of the kind value, wherever the faulty member stands:
  // with `radius` -1 in front of the type, the marker is still the end of the object. The rows
  // flagged true are the exception, as an unknown or repeated tag is reported at once.
  const Case cases[] = {
      // object form
      {"{\n  \"type\": \"blur\"\n}", "missing field `radius`", "\"blur\"\n}"},
      {"{\n  \"type\": \"sharpen\",\n  \"strength\": \"x\"\n}", "invalid type: string \"x\", expected f32",
       "\"x\"\n}"},
      {"{\n  \"type\": \"sharpen\",\n  \"strength\": [\n    1\n  ]\n}", "invalid type: sequence, expected f32",
       "  ]\n}"},
      {"{\n  \"type\": \"blur\",\n  \"radius\": 1.0\n}", "invalid type: floating point `1.0`, expected u32",
       "1.0\n}"},
      {"{\n  \"radius\": -1,\n  \"type\": \"blur\"\n}", "invalid value: integer `-1`, expected u32", "\"blur\"\n}"},
      {"{\n  \"type\": \"blur\",\n  \"radius\": 4294967296\n}", "invalid value: integer `4294967296`, expected u32",
       "4294967296\n}"},
      {"{\n  \"radius\": 1,\n  \"type\": \"blur\",\n  \"radius\": 2\n}", "duplicate field `radius`", "2\n}"},
      // array form
      {"[\n  \"chroma_key\",\n  \"#fff\"\n]", "invalid length 1, expected struct variant FilterKind::ChromaKey with 3 elements",
       "\"#fff\"\n]"},
      {"[\n  \"blur\"\n]", "invalid length 0, expected struct variant FilterKind::Blur with 1 element", "\"blur\"\n]"},
      {"[\n  \"chroma_key\",\n  5,\n  0.1,\n  0.2\n]", "invalid type: integer `5`, expected a string", "0.2\n]"},
      {"[\n  \"blur\",\n  1.0\n]", "invalid type: floating point `1.0`, expected u32", "1.0\n]"},
      {"[\n  \"blur\",\n  4294967296\n]", "invalid value: integer `4294967296`, expected u32", "4294967296\n]"},
      {"[\n  \"sharpen\",\n  1.5,\n  2,\n  3\n]", "invalid length 3, expected 1 element in sequence", "3\n]"},
      {"[\n  \"color_correction\",\n  1,\n  2,\n  3,\n  4,\n  {}\n]", "invalid length 5, expected 4 elements in sequence",
       "{}\n]"},
      // the tag where it stands
      {"{\n  \"radius\": 1,\n  \"type\": \"glow\"\n}",
       "unknown variant `glow`, expected one of `chroma_key`, `color_correction`, `sharpen`, `blur`", "\"glow\"", true},
      {"{\n  \"type\": \"blur\",\n  \"type\" : \"blur\"\n}", "duplicate field `type`", ",\n  \"type\" ", true},
      {"[\n  \"glow\",\n  1\n]",
       "unknown variant `glow`, expected one of `chroma_key`, `color_correction`, `sharpen`, `blur`", "\"glow\"", true},
  };
  // The filter around the kind: its text, and what the reader passes after
  // the kind value when it closes the filter.
  struct Filter {
    const char* name;
    // A plain function pointer is enough, since the lambdas below capture nothing.
    std::string (*text)(const std::string& kind);
    std::string closing;
  };
  // `closing` is what the reader passes between the end of the kind value and the place it
  // reports. It holds the filter's own closing bracket when kind comes last, and is empty when a
  // comma follows.
  const Filter filters[] = {
      {"object, kind last",
       [](const std::string& kind) {
         return "{\n  \"id\": \"f\",\n  \"name\": \"F\",\n  \"enabled\": true,\n  \"kind\": " + kind + "\n}";
       },
       "\n}"},
      {"object, kind first",
       [](const std::string& kind) {
         return "{\n  \"kind\": " + kind + ",\n  \"id\": \"f\",\n  \"name\": \"F\",\n  \"enabled\": true\n}";
       },
       ""},
      {"object, a member after kind",
       [](const std::string& kind) {
         return "{\n  \"id\": \"f\",\n  \"name\": \"F\",\n  \"kind\": " + kind + ",\n  \"enabled\": true\n}";
       },
       ""},
      {"array",
       [](const std::string& kind) { return "[\n  \"f\",\n  \"F\",\n  true,\n  " + kind + "\n]"; }, "\n]"},
  };
  // Each kind is tried inside each filter shape, so the rule about the position is tested apart
  // from the kind's own form.
  for (const auto& f : filters) {
    for (const auto& c : cases) {
      std::string text = state_with_source(source_text(",\"filters\":[" + f.text(c.kind) + "]"));
      auto r = AppState::from_json_text(text);
      ASSERT_FALSE(r.ok()) << f.name << ": " << c.kind;
      std::string marker = c.tag ? c.marker : c.marker + f.closing;
      EXPECT_EQ(r.message(), c.message + position_after(text, marker)) << f.name << ": " << c.kind;
    }
  }
}

// A \u escape stops at its first byte that is not a hex digit.
TEST(StateJsonRead, EscapeFailsAtTheByteThatIsNoHexDigit) {
  struct Case {
    std::string escape;
    std::string message;
    std::string marker;
  };
  const Case cases[] = {
      {R"(\uG123)", "invalid escape", R"("\uG)"},
      {R"(\u1G23)", "invalid escape", R"("\u1G)"},
      {R"(\u12G3)", "invalid escape", R"("\u12G)"},
      {R"(\u123G)", "invalid escape", R"("\u123G)"},
      {R"(\u12")", "invalid escape", R"("\u12")"},
      {R"(\ud800\u00G0)", "invalid escape", R"("\ud800\u00G)"},
  };
  for (const auto& c : cases) {
    std::string text = state_with_settings(settings_text(R"(,"chosen_preset":")" + c.escape + R"(")"));
    auto r = AppState::from_json_text(text);
    ASSERT_FALSE(r.ok()) << c.escape;
    EXPECT_EQ(r.message(), c.message + position_after(text, c.marker)) << c.escape;
  }
  // Cut short, the escape fails at the end of the text.
  EXPECT_EQ(AppState::from_json_text(R"({"x":"\u12)").message(), "EOF while parsing a string at line 1 column 10");
}

// A number beyond the 32-bit float range is read as the largest finite value
// of its sign, with a warning naming the member, so that the state can be
// written and read again.
TEST(StateJsonRead, NumbersBeyondTheFloatRangeReadAsTheLargestFinite) {
  // Has to exist before the first read, since the warnings are logged while reading. It stays in
  // place to the end, where the count is checked again.
  test::LogCapture log;
  // Three of the four numbers that are too large are placed here: in an object, in an array record
  // and in a filter kind in array form. The fourth goes into the transform below.
  std::string text = state_with_source(source_text(
      R"(,"audio":{"gain_db":-1e39,"mute":false,"monitor":false,"sync_offset_ms":0,"filters":[false,1e300,false,false,false,"flat"]},)"
      R"("filters":[{"id":"f","name":"F","enabled":true,"kind":["sharpen",3.5e38]}])"));
  text.replace(text.find(R"("x":0)"), 5, R"("x":1e39)");
  AppState s = read_ok(text);
  constexpr float largest = std::numeric_limits<float>::max();
  const SceneSource& src = s.scenes.at(0).sources.at(0);
  EXPECT_EQ(src.transform.x, largest);
  EXPECT_EQ(src.audio.gain_db, -largest);
  EXPECT_EQ(src.audio.filters.noise_gate_db, largest);
  // 3.5e38 is only slightly above the largest float, about 3.4028235e38, and far inside the range
  // of a double. The limit that applies is thus the float's.
  EXPECT_EQ(src.filters.at(0).kind, FilterKind{Sharpen{largest}});
  const auto warnings = log.matching("beyond the 32-bit float range");
  // One warning for each number, in the order in which they stand in the text: x, gain_db,
  // noise_gate_db, strength.
  ASSERT_EQ(warnings.size(), 4u);
  EXPECT_NE(warnings[0].find("`x` holds 1e+39"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[1].find("`gain_db` holds -1e+39"), std::string::npos) << warnings[1];
  EXPECT_NE(warnings[2].find("`noise_gate_db`"), std::string::npos) << warnings[2];
  // The value was given by place, without a name, yet the warning still names the member.
  EXPECT_NE(warnings[3].find("`strength`"), std::string::npos) << warnings[3];
  EXPECT_NE(warnings[0].find("read as 3.4028235e+38"), std::string::npos) << warnings[0];

  // JSON has no notation for infinity, so a value that had overflowed to it could not make this
  // round trip.
  auto again = AppState::from_json_text(write_app_state_pretty(s));
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_TRUE(*again == s);

  // Up to half a unit above the largest value a number rounds to it: no warning.
  std::string edge = state_with_source(source_text());
  // The largest float is about 3.40282347e38 and half a unit above it is about 3.40282357e38. The
  // value 3.40282356e38 lies between them and so rounds down to the largest float.
  edge.replace(edge.find(R"("x":0)"), 5, R"("x":3.40282356e38)");
  EXPECT_EQ(read_ok(edge).scenes[0].sources[0].transform.x, largest);
  // Still the four from before: neither the second reading of the written state nor the edge value
  // added a warning.
  EXPECT_EQ(log.matching("beyond the 32-bit float range").size(), 4u);
}
