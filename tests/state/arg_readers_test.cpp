/*
 * Feeds JSON to the readers that build the studio's settings types and checks the exact text of
 * their failures as well as the values they accept. In the failure test a text is parsed by j,
 * handed to a reader wrapped by check, and the resulting message is compared with the table. The
 * second test covers what may be left out, what is ignored and which defaults step in; the last
 * one covers the lookups from names to variants. Structs can be given as objects or as arrays of
 * their members in order.
 */
#include "state/arg_readers.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace orvex;

namespace {

// The spelling of a number matters from here on: 30 reaches the reader as an integer and 30.0 as a
// floating point value, which an integer field refuses.
JsonValue j(const char* text) { return JsonValue::parse(text); }

// Every reader reduced to "the message of its failure, or empty".
using Check = std::function<std::string(const JsonValue&)>;

// The readers return results of different types; wrapping them in one function type lets a single
// table hold them all.
template <class F>
Check check(F reader) {
  return [reader](const JsonValue& v) {
    auto r = reader(v);
    // No case below expects an empty message, so a reader that wrongly accepts its input fails the
    // comparison too.
    return r.ok() ? std::string() : r.message();
  };
}

// A bare member without outer braces, to be joined with others between braces. The cases depend on
// its spelling: substr(9) cuts off the nine characters of "output": to leave the object alone, and
// the first "30" must be the fps value, which one case turns into 30.0.
const std::string kOutput = R"("output":{"width":1,"height":2,"fps":30,"video_bitrate":4,"audio_bitrate":5,"encoder":"e"})";

}  // namespace

TEST(ArgReaders, FailuresNameTheFirstProblem) {
  struct Case {
    const char* name;
    Check reader;
    // A string and not a pointer, since some inputs are joined together from kOutput at run time.
    std::string json;
    std::string message;
  };
  // Members that are present are read before missing ones are looked for, so {"url":5} reports the
  // wrong type and not the missing label. Arrays work likewise: with five elements and a bad
  // fourth, the fourth is reported and not the length.
  const auto target = check(rtmp_target_from_json_value);
  // The kind may be a plain name or a map with that name as its one key and null as the value. In
  // the map form the name is checked first: {"wipe":1} reports the unknown variant, {"fade":1} the
  // value.
  const auto transition = check(transition_config_from_json_value);
  // The first element of the array form is the tag and is not counted in the reported lengths, so
  // ["sharpen",1.5,2] has length 2. The radius 4294967296 is 2 to the power of 32, one more than a
  // u32 can hold.
  const auto kind = check(filter_kind_from_json_value);
  // In an array the elements are read in turn, so [{},[],true] fails inside the empty output with
  // its missing width, before the length of three is noticed. With a complete output the same
  // three elements give the length error.
  const auto settings = check(app_settings_from_json_value);
  // Names are matched by case: "Screen" is as unknown as any other word.
  const auto source_kind = check(source_kind_from_json_value);
  // All six members are needed, so an array of five is too short and one of seven too long.
  const auto tf = check(transform_from_json_value);
  // The device comes first in the array form, which is why a leading 0 is refused as not a string.
  // In the object form it may be missing, so {} complains about gain_db. The offset -2147483649 is
  // one below the lowest i32.
  const auto audio = check(audio_settings_from_json_value);
  // The nested kind is read by the same rules, and its failure comes out unchanged, without a path
  // to it. The number 1 does not pass for true.
  const auto filter = check(source_filter_from_json_value);
  const Case cases[] = {
      {"target array of one", target, R"(["l"])", "invalid length 1, expected struct RtmpTarget with 4 elements"},
      {"target array of five", target, R"(["l","u","k","p","x"])", "invalid length 5, expected fewer elements in array"},
      {"target array, bad fourth", target, R"(["l","u","k",5,"x"])", "invalid type: integer `5`, expected a string"},
      {"present member read first", target, R"({"url":5})", "invalid type: integer `5`, expected a string"},
      {"empty target", target, "{}", "missing field `label`"},
      {"target string", target, R"("rtmp://a\"b")",
       "invalid type: string \"rtmp://a\\\"b\", expected struct RtmpTarget"},
      {"target null", target, "null", "invalid type: null, expected struct RtmpTarget"},
      {"fps float", settings, "{" + kOutput.substr(0, kOutput.find("30")) + "30.0" + kOutput.substr(kOutput.find("30") + 2) + "}",
       "invalid type: floating point `30.0`, expected u8"},
      {"fps 300", settings, R"({"output":{"fps":300}})", "invalid value: integer `300`, expected u8"},
      {"fps -1", settings, R"({"output":{"fps":-1}})", "invalid value: integer `-1`, expected u8"},
      {"settings without theme", settings, "{" + kOutput + R"(,"rtmp_targets":[],"performance_mode":true})",
       "missing field `theme`"},
      {"settings array of three", settings, R"([{},[],true])", "missing field `width`"},
      {"settings short array", settings,
       "[" + kOutput.substr(9) + R"(,[],true])", "invalid length 3, expected struct AppSettings with 11 elements"},
      {"targets not a list", settings, "{" + kOutput + R"(,"rtmp_targets":{}})", "invalid type: map, expected a sequence"},
      {"bad hotkey element", settings,
       "{" + kOutput + R"(,"rtmp_targets":[],"performance_mode":true,"theme":"","hotkeys":[["a","b"],["a"]]})",
       "invalid length 1, expected struct HotkeyBinding with 2 elements"},
      {"wipe", transition, R"({"kind":"wipe","duration_ms":5})",
       "unknown variant `wipe`, expected one of `cut`, `fade`, `slide_left`, `slide_right`"},
      {"kind only", transition, R"({"kind":"fade"})", "missing field `duration_ms`"},
      {"negative duration", transition, R"({"kind":"fade","duration_ms":-5})", "invalid value: integer `-5`, expected u64"},
      {"fractional duration", transition, R"({"kind":"fade","duration_ms":2.5})",
       "invalid type: floating point `2.5`, expected u64"},
      {"kind map of two", transition, R"({"kind":{"cut":null,"fade":null},"duration_ms":1})",
       "invalid value: map, expected map with a single key"},
      {"kind empty map", transition, R"({"kind":{},"duration_ms":1})", "invalid value: map, expected map with a single key"},
      {"kind map value", transition, R"({"kind":{"fade":1},"duration_ms":1})", "invalid type: integer `1`, expected unit"},
      {"kind map unknown", transition, R"({"kind":{"wipe":1},"duration_ms":1})",
       "unknown variant `wipe`, expected one of `cut`, `fade`, `slide_left`, `slide_right`"},
      {"kind number", transition, R"({"kind":3,"duration_ms":1})", "invalid type: integer `3`, expected string or map"},
      {"transition array of three", transition, R"(["cut",1,2])", "invalid length 3, expected fewer elements in array"},
      {"source kind Screen", source_kind, R"("Screen")",
       "unknown variant `Screen`, expected one of `screen`, `window`, `game`, `camera`, `image`, `browser`, "
       "`audio_input`, `text`"},
      {"source kind list", source_kind, "[]", "invalid type: sequence, expected string or map"},
      {"filter only radius", kind, R"({"radius":4})", "missing field `type`"},
      {"filter glow", kind, R"({"type":"glow"})",
       "unknown variant `glow`, expected one of `chroma_key`, `color_correction`, `sharpen`, `blur`"},
      {"filter tag number", kind, R"({"type":1})", "invalid type: integer `1`, expected variant identifier"},
      {"blur 2.5", kind, R"({"type":"blur","radius":2.5})", "invalid type: floating point `2.5`, expected u32"},
      {"blur too big", kind, R"({"type":"blur","radius":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"sharpen only type", kind, R"({"type":"sharpen"})", "missing field `strength`"},
      {"sharpen array too long", kind, R"(["sharpen",1.5,2])", "invalid length 2, expected 1 element in sequence"},
      {"color array too long", kind, R"(["color_correction",1,2,3,4,5])",
       "invalid length 5, expected 4 elements in sequence"},
      {"chroma array short", kind, R"(["chroma_key","#fff"])",
       "invalid length 1, expected struct variant FilterKind::ChromaKey with 3 elements"},
      {"filter empty array", kind, "[]", "missing field `type`"},
      {"filter string", kind, R"("blur")", "invalid type: string \"blur\", expected internally tagged enum FilterKind"},
      {"chroma color number", kind, R"({"type":"chroma_key","color":1,"tolerance":0,"feather":0})",
       "invalid type: integer `1`, expected a string"},
      {"source filter kind", filter, R"({"id":"f","name":"n","enabled":true,"kind":{"type":"blur"}})",
       "missing field `radius`"},
      {"source filter enabled", filter, R"({"id":"f","name":"n","enabled":1,"kind":["blur",1]})",
       "invalid type: integer `1`, expected a boolean"},
      {"transform short array", tf, "[0,0,1,1,0]", "invalid length 5, expected struct Transform with 6 elements"},
      {"transform long array", tf, "[0,0,1,1,0,1,9]", "invalid length 7, expected fewer elements in array"},
      {"transform missing", tf, R"({"x":0,"y":0,"width":1,"height":1,"opacity":1})", "missing field `rotation`"},
      {"transform string", tf, R"({"x":"0"})", "invalid type: string \"0\", expected f32"},
      {"audio missing gain", audio, "{}", "missing field `gain_db`"},
      {"audio array without device", audio, R"([0,false,false,0,{}])", "invalid type: integer `0`, expected a string"},
      {"audio offset", audio, R"({"gain_db":0,"mute":false,"monitor":false,"sync_offset_ms":-2147483649})",
       "invalid value: integer `-2147483649`, expected i32"},
      // Members are read in ascending name order: "filters" before "sync_offset_ms".
      {"audio held order", audio, R"({"sync_offset_ms":-2147483649,"filters":{}})",
       "missing field `noise_suppression`"},
      {"audio filters missing", audio, R"({"gain_db":0,"mute":false,"monitor":false,"sync_offset_ms":0,"filters":{}})",
       "missing field `noise_suppression`"},
      // A number beyond the 32-bit float range is refused, not made infinite.
      {"gain beyond f32", audio, R"({"gain_db":1e39})", "invalid value: floating point `1e+39`, expected f32"},
      {"transform beyond f32", tf, "[0,0,1,1,0,-3.5e38]", "invalid value: floating point `-3.5e+38`, expected f32"},
      {"sharpen beyond f32", kind, R"(["sharpen",1e300])", "invalid value: floating point `1e+300`, expected f32"},
  };
  // Goes on after a mismatch, so one run shows every case that is off, each by its name.
  for (const auto& c : cases) EXPECT_EQ(c.reader(j(c.json.c_str())), c.message) << c.name;
}

TEST(ArgReaders, ReadValuesWithDefaults) {
  // The unknown member "extra" is skipped whatever it holds, and the missing platform reads as no
  // value.
  auto t = rtmp_target_from_json_value(j(R"({"label":"L","url":"rtmp://x","stream_key":"k","extra":[1,2]})"));
  ASSERT_TRUE(t.ok()) << t.message();
  EXPECT_EQ(*t, (RtmpTarget{"L", "rtmp://x", "k", std::nullopt}));
  // An explicit null means the same as leaving the member out.
  auto t2 = rtmp_target_from_json_value(j(R"({"label":"L","url":"rtmp://x","stream_key":"k","platform":null})"));
  ASSERT_TRUE(t2.ok());
  EXPECT_EQ(*t2, *t);
  // An array may stop before the optional platform: three elements are enough, while two would be
  // too short.
  auto t3 = rtmp_target_from_json_value(j(R"(["L","rtmp://x","k"])"));
  ASSERT_TRUE(t3.ok());
  EXPECT_EQ(*t3, *t);

  auto tc = transition_config_from_json_value(j(R"({"kind":"fade","duration_ms":250})"));
  ASSERT_TRUE(tc.ok());
  EXPECT_EQ(*tc, (TransitionConfig{TransitionKind::fade, 250}));
  // The largest 64-bit number, which must not pass through a double on the way: that would round
  // it up to 2 to the power of 64.
  auto tc2 = transition_config_from_json_value(j(R"([{"slide_right":null},18446744073709551615])"));
  ASSERT_TRUE(tc2.ok()) << tc2.message();
  EXPECT_EQ(*tc2, (TransitionConfig{TransitionKind::slide_right, 18446744073709551615u}));

  // The gate is written as the integer -45; float fields take integers as well.
  auto af = audio_filters_from_json_value(j(
      R"({"noise_suppression":true,"noise_gate_db":-45,"compressor":false,"expander":false,"limiter":true,"eq_preset":"flat"})"));
  ASSERT_TRUE(af.ok());
  EXPECT_EQ(*af, (AudioFilters{true, -45.0f, false, false, true, "flat"}));

  // An object may hold an array form inside it, as the filters do here.
  auto as = audio_settings_from_json_value(j(
      R"({"gain_db":2.5,"mute":true,"monitor":false,"sync_offset_ms":-100,"filters":[false,-30,true,true,false,"voice"]})"));
  ASSERT_TRUE(as.ok()) << as.message();
  EXPECT_FALSE(as->device_id);
  EXPECT_EQ(as->gain_db, 2.5f);
  EXPECT_EQ(as->sync_offset_ms, -100);

  // Only output, targets, performance mode and theme are given, so everything checked after the
  // targets is a default.
  auto s = app_settings_from_json_value(j(("{" + kOutput + R"(,"rtmp_targets":[["L","u","k"]],"performance_mode":true,"theme":"t"})").c_str()));
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(s->output, (OutputSettings{1, 2, 30, 4, 5, "e"}));
  EXPECT_EQ(s->rtmp_targets.size(), 1u);
  // A missing hotkey list is filled with the default bindings, unlike the empty list given below,
  // which stays empty: a user who removed all bindings does not get them back.
  EXPECT_EQ(s->hotkeys, default_hotkeys());
  EXPECT_EQ(s->recording, (RecordingSettings{"", "mkv", 23}));
  EXPECT_EQ(s->transition, (TransitionConfig{TransitionKind::cut, 500}));
  EXPECT_FALSE(s->chosen_preset);
  auto s2 = app_settings_from_json_value(j(("{" + kOutput + R"(,"rtmp_targets":[],"performance_mode":true,"theme":"t","hotkeys":[],"chosen_preset":"p"})").c_str()));
  ASSERT_TRUE(s2.ok());
  EXPECT_TRUE(s2->hotkeys.empty());
  EXPECT_EQ(s2->chosen_preset, "p");

  struct KindCase {
    const char* json;
    FilterKind expected;
  };
  // Each kind once, two as objects and two as arrays, with an unknown member in one of the
  // objects. Whole numbers stand in for floats in several places.
  const KindCase kinds[] = {
      {R"({"type":"blur","radius":4})", Blur{4}},
      {R"(["sharpen",1.5])", Sharpen{1.5f}},
      {R"({"type":"chroma_key","color":"#00ff00","tolerance":0.3,"feather":1,"other":null})",
       ChromaKey{"#00ff00", 0.3f, 1.0f}},
      {R"(["color_correction",1,2,3,-4])", ColorCorrection{1, 2, 3, -4}},
  };
  for (const auto& k : kinds) {
    auto r = filter_kind_from_json_value(j(k.json));
    // Stops at the first failure, because the next line dereferences the result.
    ASSERT_TRUE(r.ok()) << k.json << ": " << r.message();
    EXPECT_EQ(*r, k.expected) << k.json;
  }

  auto sk = source_kind_from_json_value(j(R"({"audio_input":null})"));
  ASSERT_TRUE(sk.ok());
  EXPECT_EQ(*sk, SourceKind::audio_input);
  EXPECT_EQ(*source_kind_from_json_value(j(R"("text")")), SourceKind::text);

  // Here the unknown member holds a map, which has to be skipped as a whole.
  auto tr = transform_from_json_value(j(R"({"x":1,"y":0.5,"width":1,"height":1,"rotation":-90,"opacity":1,"z":{}})"));
  ASSERT_TRUE(tr.ok());
  EXPECT_EQ(*tr, (Transform{1, 0.5f, 1, 1, -90, 1}));
}

TEST(ArgReaders, NameTables) {
  // The index is the place in the list that the message below prints, counted from 0: chroma_key
  // is 0, color_correction 1.
  EXPECT_EQ(*filter_kind_variant_from_tag("color_correction"), 1u);
  EXPECT_EQ(filter_kind_variant_from_tag("Blur").message(),
            "unknown variant `Blur`, expected one of `chroma_key`, `color_correction`, `sharpen`, `blur`");
  EXPECT_EQ(*source_kind_variant_from_name("audio_input"), SourceKind::audio_input);
  EXPECT_EQ(*transition_kind_variant_from_name("slide_right"), TransitionKind::slide_right);
  EXPECT_FALSE(transition_kind_variant_from_name("").ok());
}
