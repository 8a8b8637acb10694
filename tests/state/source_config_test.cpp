#include "state/source_config.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace orvex;

namespace {
JsonValue parsed(const char* text) { return JsonValue::parse(text); }
}  // namespace

TEST(SourceConfig, RuntimeIsCaptureRuntimeElseRuntimeWhenStringsElseAuto) {
  struct Case {
    JsonValue config;
    std::string runtime;
  };
  const Case cases[] = {
      {JsonValue::object(), "auto"},
      {JsonValue(), "auto"},
      {JsonValue::array({"wgc"}), "auto"},
      {parsed(R"({"captureRuntime": "WGC", "runtime": "compat"})"), "WGC"},
      {parsed(R"({"captureRuntime": 5, "runtime": "wgc"})"), "wgc"},
      {parsed(R"({"runtime": " wgc"})"), " wgc"},  // as written: the capture start reports it so
      {parsed(R"({"runtime": null})"), "auto"},
  };
  for (const auto& c : cases) EXPECT_EQ(capture_runtime_setting(c.config), c.runtime) << c.config.dump();
}

TEST(SourceConfig, ScreenTargetIsTargetIdElseCaptureTargetIdWhenTheyAreStrings) {
  using Config = ScreenCaptureConfig;
  EXPECT_EQ(Config::read(JsonValue{{"targetId", "display:1"}, {"captureTargetId", "window:2"}}).target_id,
            "display:1");
  EXPECT_EQ(Config::read(JsonValue{{"targetId", 5}, {"captureTargetId", "window:7"}}).target_id, "window:7");
  EXPECT_EQ(Config::read(JsonValue{{"targetId", 5}}).target_id, std::nullopt);
  EXPECT_EQ(Config::read(JsonValue::array()).target_id, std::nullopt);
  // A text that is no target id is still the reference; the other key is not read.
  EXPECT_EQ(Config::read(JsonValue{{"targetId", "banana"}, {"captureTargetId", "window:7"}}).target_id, "banana");
}

TEST(SourceConfig, ScreenFpsIsAnIntegerFromOneToSixtyElseThirty) {
  struct Case {
    JsonValue config;
    std::uint32_t fps;
  };
  const Case cases[] = {
      {JsonValue::object(), 30},          {JsonValue{{"fps", 0}}, 1},       {JsonValue{{"fps", 61}}, 60},
      {JsonValue{{"fps", 24.5}}, 30},     {JsonValue{{"fps", -1}}, 30},     {JsonValue{{"fps", 24}}, 24},
      {JsonValue{{"fps", "25"}}, 30},     {JsonValue::array(), 30},         {JsonValue{{"fps", 4294967297ULL}}, 1},
      {parsed(R"({"fps": 24.0})"), 30},   {parsed(R"({"fps": 2e1})"), 30},  {parsed(R"({"fps": 4294967320})"), 24},
  };
  for (const auto& c : cases) EXPECT_EQ(ScreenCaptureConfig::read(c.config).fps, c.fps) << c.config.dump();
}

TEST(SourceConfig, CameraReferenceFromDeviceIdCameraIdOrIndex) {
  struct Case {
    const char* config;
    CameraReference camera;
  };
  using Name = std::string;
  const Case cases[] = {
      {R"({"deviceId": "2"})", 2u},
      {R"({"deviceId": "+2"})", 2u},
      {R"({"deviceId": "-1"})", Name("-1")},
      {R"({"deviceId": ""})", Name("")},
      {R"({"deviceId": "4294967296"})", Name("4294967296")},
      {R"({"deviceId": "4294967295"})", 4294967295u},
      {R"({"deviceId": "USB Camera"})", Name("USB Camera")},
      {R"({"deviceId": " 2"})", Name(" 2")},
      {R"({"index": 3})", 3u},
      {R"({"index": 4294967296})", Name("4294967296")},
      {R"({"index": -1})", 0u},
      {R"({"index": 1.5})", 0u},
      {R"({"index": 2.0})", 0u},
      {R"({"index": "3"})", 0u},
      {R"({"deviceId": 2, "cameraId": "1"})", 1u},  // the number is passed over
      {R"({"cameraId": "Front", "index": 4})", Name("Front")},
      {R"({"deviceId": "Back", "cameraId": "Front"})", Name("Back")},
      {"null", 0u},
      {"[1]", 0u},
      {"{}", 0u},
  };
  for (const auto& c : cases) EXPECT_EQ(CameraSourceConfig::read(parsed(c.config)).camera, c.camera) << c.config;
  // A non-negative index held as a signed number reads the same.
  EXPECT_EQ(CameraSourceConfig::read(JsonValue{{"index", 7}}).camera, CameraReference(7u));
}

TEST(SourceConfig, ImagePathIsAnyString) {
  EXPECT_EQ(ImageSourceConfig::read(parsed(R"({"path": "/tmp/x.png"})")).path, "/tmp/x.png");
  EXPECT_EQ(ImageSourceConfig::read(parsed(R"({"path": ""})")).path, "");
  EXPECT_EQ(ImageSourceConfig::read(parsed(R"({"path": 3})")).path, std::nullopt);
  EXPECT_EQ(ImageSourceConfig::read(parsed(R"("/tmp/x.png")")).path, std::nullopt);
}

TEST(SourceConfig, BrowserReadsOnlyWhatItsTypesAllow) {
  EXPECT_EQ(BrowserSourceConfig::read(JsonValue::array()), BrowserSourceConfig{});
  EXPECT_EQ(BrowserSourceConfig::read({{"url", "x"}, {"width", 640}, {"height", 0}, {"fps", 60}}),
            (BrowserSourceConfig{"x", 640, 0, 60}));
  EXPECT_EQ(BrowserSourceConfig::read({{"width", 4294967296ull + 1280}}).width, 1280u);
  EXPECT_EQ(BrowserSourceConfig::read({{"fps", "30"}}).fps, 5u);
  EXPECT_EQ(BrowserSourceConfig::read(parsed(R"({"url": 3, "width": -5, "height": 1080.5})")),
            BrowserSourceConfig{});
  EXPECT_EQ(BrowserSourceConfig::read(parsed(R"({"width": 1920.0})")).width, 1280u);
  EXPECT_EQ(BrowserSourceConfig::read(parsed(R"({"width": "1920"})")).width, 1280u);
  EXPECT_EQ(BrowserSourceConfig::read(parsed(R"({"fps": 0})")).fps, 0u);
}
