#include "state/record_writers.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace orvex;

namespace {

SceneSource sample_source() {
  SceneSource s;
  s.id = "src-1";
  s.name = "Cam \"A\"\\\t日本";
  s.kind = SourceKind::audio_input;
  s.transform = {0.25f, 0.0f, 1.0f, 0.5f, -45.0f, 1e-7f};
  s.visible = true;
  s.preview_enabled = false;
  s.on_air_enabled = true;
  s.locked = true;
  s.config = JsonValue::parse(R"({"width": 1280, "url": "x", "z": {"neg": -3, "f": 0.1, "big": 1e20, "list": [true, null, "\u0001"], "e": {}, "a": []}})");
  s.audio.device_id = "mic";
  s.audio.sync_offset_ms = -20;
  s.filters = {
      {"f1", "Key", true, ChromaKey{"#00ff00", 0.3f, 0.1f}},
      {"f2", "Grade", false, ColorCorrection{0.0f, 1.0f, 1.5f, -0.0f}},
      {"f3", "Sharp", true, Sharpen{2.0f}},
      {"f4", "Soft", true, Blur{4}},
  };
  return s;
}

AppState sample_state() {
  AppState st;
  st.scenes = {Scene{"s1", "Main", {sample_source()}}, Scene{"s2", "Empty", {}}};
  st.active_scene_id = "s1";
  st.settings.output = {1920, 1080, 60, 6000, 160, "libx264"};
  st.settings.rtmp_targets = {{"Main", "rtmp://x/app", "KEY", std::nullopt}};
  st.settings.theme = "dark";
  st.settings.chosen_preset = "p1";
  st.settings.hotkeys = {{"scene_1", "F1"}};
  st.settings.transition = {TransitionKind::slide_left, 300};
  st.studio_mode = true;
  return st;
}

}  // namespace

TEST(JsonWrite, PrettyStateFileLayout) {
  const char* expected = R"({
  "scenes": [
    {
      "id": "s1",
      "name": "Main",
      "sources": [
        {
          "id": "src-1",
          "name": "Cam \"A\"\\\t日本",
          "kind": "audio_input",
          "transform": {
            "x": 0.25,
            "y": 0.0,
            "width": 1.0,
            "height": 0.5,
            "rotation": -45.0,
            "opacity": 1e-7
          },
          "visible": true,
          "preview_enabled": false,
          "on_air_enabled": true,
          "locked": true,
          "config": {
            "url": "x",
            "width": 1280,
            "z": {
              "a": [],
              "big": 1e+20,
              "e": {},
              "f": 0.1,
              "list": [
                true,
                null,
                "\u0001"
              ],
              "neg": -3
            }
          },
          "ai_filters": {
            "background_mode": "",
            "noise_suppression": false,
            "auto_framing": false
          },
          "audio": {
            "device_id": "mic",
            "gain_db": 0.0,
            "mute": false,
            "monitor": false,
            "sync_offset_ms": -20,
            "filters": {
              "noise_suppression": false,
              "noise_gate_db": -45.0,
              "compressor": false,
              "expander": false,
              "limiter": false,
              "eq_preset": "flat"
            }
          },
          "filters": [
            {
              "id": "f1",
              "name": "Key",
              "enabled": true,
              "kind": {
                "type": "chroma_key",
                "color": "#00ff00",
                "tolerance": 0.3,
                "feather": 0.1
              }
            },
            {
              "id": "f2",
              "name": "Grade",
              "enabled": false,
              "kind": {
                "type": "color_correction",
                "brightness": 0.0,
                "contrast": 1.0,
                "saturation": 1.5,
                "hue_shift": -0.0
              }
            },
            {
              "id": "f3",
              "name": "Sharp",
              "enabled": true,
              "kind": {
                "type": "sharpen",
                "strength": 2.0
              }
            },
            {
              "id": "f4",
              "name": "Soft",
              "enabled": true,
              "kind": {
                "type": "blur",
                "radius": 4
              }
            }
          ]
        }
      ]
    },
    {
      "id": "s2",
      "name": "Empty",
      "sources": []
    }
  ],
  "active_scene_id": "s1",
  "settings": {
    "output": {
      "width": 1920,
      "height": 1080,
      "fps": 60,
      "video_bitrate": 6000,
      "audio_bitrate": 160,
      "encoder": "libx264"
    },
    "rtmp_targets": [
      {
        "label": "Main",
        "url": "rtmp://x/app",
        "stream_key": "KEY",
        "platform": null
      }
    ],
    "performance_mode": false,
    "theme": "dark",
    "chosen_preset": "p1",
    "recording": {
      "output_dir": "",
      "format": "mkv",
      "quality_crf": 23
    },
    "hotkeys": [
      {
        "action": "scene_1",
        "accelerator": "F1"
      }
    ],
    "transition": {
      "kind": "slide_left",
      "duration_ms": 300
    },
    "marlowix_bot_id": null,
    "marlowix_overlay_id": null,
    "marlowix_origin": "https://api.marlowix.com"
  },
  "studio_mode": true,
  "studio_preview_scene_id": null
})";
  EXPECT_EQ(write_app_state_pretty(sample_state()), expected);
}

TEST(JsonWrite, StoredKeysReplaceTheKeysHeldInMemory) {
  AppState st = sample_state();
  st.settings.rtmp_targets.push_back({"Second", "rtmps://y", "K2", "twitch"});
  const std::string stored[] = {"sealed-1", "sealed-2"};
  std::string text = write_app_state_pretty(st, stored);
  EXPECT_NE(text.find("\"stream_key\": \"sealed-1\""), std::string::npos);
  EXPECT_NE(text.find("\"stream_key\": \"sealed-2\""), std::string::npos);
  EXPECT_EQ(text.find("KEY"), std::string::npos);
  EXPECT_EQ(text.find("K2"), std::string::npos);
  EXPECT_NE(text.find("\"platform\": \"twitch\""), std::string::npos);
}

TEST(JsonWrite, CompactLayoutMatchesThePrettyTextWithoutWhitespace) {
  // The compact form is the pretty form with the layout whitespace removed;
  // check it by reading both back as the same JSON document.
  AppState st = sample_state();
  std::string compact;
  json::CompactWriter w(compact);
  write_json(w, st);
  EXPECT_EQ(compact.find('\n'), std::string::npos);
  EXPECT_EQ(JsonValue::parse(compact), JsonValue::parse(write_app_state_pretty(st)));
  EXPECT_TRUE(compact.starts_with(R"({"scenes":[{"id":"s1","name":"Main","sources":[{"id":"src-1",)"));
}

TEST(JsonWrite, CompactRecords) {
  std::string scenes_empty;
  write_scenes_json({}, scenes_empty);
  EXPECT_EQ(scenes_empty, "[]");

  std::string scenes;
  write_scenes_json({Scene{"a", "A", {}}}, scenes);
  EXPECT_EQ(scenes, R"([{"id":"a","name":"A","sources":[]}])");

  AppSettings s = AppState::default_state().settings;
  std::string settings;
  write_app_settings_json(s, settings);
  EXPECT_EQ(settings,
            R"({"output":{"width":1920,"height":1080,"fps":60,"video_bitrate":6000,"audio_bitrate":160,"encoder":"libx264"},)"
            R"("rtmp_targets":[],"performance_mode":false,"theme":"","chosen_preset":null,)"
            R"("recording":{"output_dir":"","format":"mkv","quality_crf":23},"hotkeys":[],)"
            R"("transition":{"kind":"cut","duration_ms":500},"marlowix_bot_id":null,"marlowix_overlay_id":null,)"
    R"("marlowix_origin":"https://api.marlowix.com"})");

  // The page receives the plain stream key.
  s.rtmp_targets = {{"L", "rtmp://h/app", "plain-key", "yt"}};
  settings.clear();
  write_app_settings_json(s, settings);
  EXPECT_NE(settings.find(R"("rtmp_targets":[{"label":"L","url":"rtmp://h/app","stream_key":"plain-key","platform":"yt"}])"),
            std::string::npos);
}

TEST(JsonWrite, SourceWithEmptyConfigAndNoFilters) {
  SceneSource s;
  s.id = "i";
  s.name = "n";
  s.config = JsonValue::object();
  std::string out;
  json::CompactWriter w(out);
  write_json(w, s);
  EXPECT_EQ(out,
            R"({"id":"i","name":"n","kind":"screen","transform":{"x":0.0,"y":0.0,"width":0.0,"height":0.0,"rotation":0.0,"opacity":0.0},)"
            R"("visible":true,"preview_enabled":true,"on_air_enabled":true,"locked":false,"config":{},)"
            R"("ai_filters":{"background_mode":"","noise_suppression":false,"auto_framing":false},)"
            R"("audio":{"device_id":null,"gain_db":0.0,"mute":false,"monitor":false,"sync_offset_ms":0,)"
            R"("filters":{"noise_suppression":false,"noise_gate_db":-45.0,"compressor":false,"expander":false,"limiter":false,"eq_preset":"flat"}},)"
            R"("filters":[]})");
}

TEST(JsonWrite, ConfigValues) {
  struct Case { const char* json; const char* pretty; };
  const Case cases[] = {
      {"null", "null"},
      {"true", "true"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"1.0", "1.0"},
      {"1e15", "1000000000000000.0"},
      {"1e16", "1e+16"},
      {"0.00001", "0.00001"},
      {"-0.000001", "-1e-6"},
      {R"("a\"\\\n\u001f\u007fé")", "\"a\\\"\\\\\\n\\u001f\x7f\xc3\xa9\""},
      {R"({"b": 1, "a": 2, "B": 3})", "{\n  \"B\": 3,\n  \"a\": 2,\n  \"b\": 1\n}"},
      {R"({"k\"ey": [[]]})", "{\n  \"k\\\"ey\": [\n    []\n  ]\n}"},
      {"[{}, []]", "[\n  {},\n  []\n]"},
  };
  for (const auto& c : cases) {
    std::string out;
    json::PrettyWriter w(out);
    write_json(w, JsonValue::parse(c.json));
    EXPECT_EQ(out, c.pretty) << c.json;
  }
  // Non-finite doubles cannot come from JSON text but can be put in by code.
  std::string out;
  json::CompactWriter w(out);
  write_json(w, JsonValue(std::numeric_limits<double>::infinity()));
  EXPECT_EQ(out, "null");
}

TEST(JsonWrite, DeeplyNestedConfigKeepsItsIndent) {
  // Deeper than the indent fits the writer's short-cut buffer.
  JsonValue v = 1;
  for (int i = 0; i < 126; ++i) v = (i % 2) ? JsonValue::array({v}) : JsonValue{{"k", v}};
  std::string out;
  json::PrettyWriter w(out);
  write_json(w, v);
  EXPECT_EQ(JsonValue::parse(out), v);
  EXPECT_NE(out.find("\n" + std::string(252, ' ') + "\"k\": 1\n"), std::string::npos);
}

TEST(JsonWrite, BothLayoutsReadBackAsTheSameState) {
  AppState st = sample_state();
  st.settings.marlowix_bot_id = "bot";
  st.studio_preview_scene_id = "s2";
  st.scenes[0].sources[0].transform.rotation = 1.0e-6f / 3.0f;
  std::string compact;
  json::CompactWriter w(compact);
  write_json(w, st);
  for (const std::string& text : {write_app_state_pretty(st), compact}) {
    auto back = AppState::from_json_text(text);
    ASSERT_TRUE(back.ok()) << back.message();
    EXPECT_TRUE(*back == st) << text;
  }
}
