/*
 * Checks how a scene's sources become the argument list for ffmpeg, comparing numbers and text
 * without starting ffmpeg. Scene lists run from the bottom picture to the top one; select_sources
 * picks what is shown, build_input_list pairs it with descriptors or image paths, and
 * build_filter_graph writes the graph text. An input's place in its list is its number in that
 * text ([0:v], [1:v]), so a source without an input must not use up a number. Inputs keep pointers
 * to the sources, so the sources must outlive them, and a test can edit a source and build the
 * graph again. build_ffmpeg_args then joins inputs, sound and graph, and the labels it maps, such
 * as [program], must be the ones the graph ends in.
 */
#include "media/pipeline/pipeline_command.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/pulse/ffmpeg_sound_input.hpp"

namespace orvex {
namespace {

// The transform reads x, y, width, height as fractions of the canvas, then a value that stays 0 in
// these tests, then the opacity. The default therefore covers the whole canvas at full opacity,
// which matters wherever a test depends on a screen hiding what lies below it.
SceneSource source(std::string id, SourceKind kind, Transform t = {0, 0, 1, 1, 0, 1}) {
  SceneSource s;
  s.id = std::move(id);
  s.kind = kind;
  s.transform = t;
  return s;
}

// The config is only what the scene asks for. The path ffmpeg opens is passed to build_input_list
// separately, so a path given here does not by itself produce an input.
SceneSource image(std::string id, JsonValue config) {
  SceneSource s = source(std::move(id), SourceKind::image);
  s.config = std::move(config);
  return s;
}

// A disabled filter stays in the source's list, so tests can show that the enabled flag, and not
// mere presence, decides whether it has an effect.
SourceFilter filter(FilterKind kind, bool enabled = true) {
  SourceFilter f;
  f.id = "f1";
  f.enabled = enabled;
  f.kind = std::move(kind);
  return f;
}

// The product is rounded first and then lowered to an even number, with 2 as the floor: 7 x 0.5 =
// 3.5 becomes 4, while cutting it off would give 3 and then 2. 5 x 0.5 = 2.5 ends at 2 because 3
// is odd. Even sizes matter because 4:2:0 pictures store one colour sample for each 2 x 2 block.
// Zero, negative and NaN fractions land on the floor, and 4000000000 x 2 saturates at the 32-bit
// maximum before it is made even.
TEST(InputSize, RoundedSaturatedAtLeastTwoAndEven) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::uint32_t canvas;
    float fraction;
    std::uint32_t expected;
  } cases[] = {
      {1920, 0.001f, 2}, {1921, 0.5f, 960}, {1920, 0.5f, 960}, {1920, 1.0f, 1920}, {1080, 0.25f, 270},
      {1920, 0.0f, 2},   {1920, -1.0f, 2},  {1920, nan, 2},    {7, 0.5f, 4},       {5, 0.5f, 2},
      {4000000000u, 2.0f, 4294967294u},
  };
  for (const auto& c : cases) EXPECT_EQ(input_extent(c.canvas, c.fraction), c.expected) << c.canvas << " x " << c.fraction;
  EXPECT_EQ(input_size(1920, 1080, {0, 0, 0.5f, 0.5f, 0, 1}), (InputSize{960, 540}));
}

// Unlike a size, a position may be negative, odd or 0, since a picture can start left of or above
// the canvas. NaN therefore gives 0 here and not the 2 a size would get. 4000000000 does not fit a
// signed 32-bit value, so the result stops at the limit of its sign; converting such a float
// directly would be undefined behaviour in C++.
TEST(CanvasPosition, RoundedSignedAndSaturated) {
  EXPECT_EQ(canvas_position(1920, 0.25f), 480);
  EXPECT_EQ(canvas_position(1920, -0.1f), -192);
  EXPECT_EQ(canvas_position(3, 0.5f), 2);  // 1.5 rounds away from zero
  EXPECT_EQ(canvas_position(1920, std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_EQ(canvas_position(4000000000u, 1.0f), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(canvas_position(4000000000u, -1.0f), std::numeric_limits<std::int32_t>::min());
}

// Of the eleven sources only a, b and img can be read. The text source t sits between a and b, yet
// b must still become input 1, or the graph's [1:v] would name the wrong picture.
TEST(InputList, TextSourcesShiftNothingAndImagesNeedALocalPath) {
  std::vector<SceneSource> sources = {
      source("a", SourceKind::screen),
      source("t", SourceKind::text),
      source("b", SourceKind::window),
      source("mic", SourceKind::audio_input),
      image("img", {{"path", "/tmp/x.png"}}),
      image("empty", {{"path", ""}}),
      image("nonstring", {{"path", 3}}),
      image("nopath", JsonValue::object()),
      source("nofeed", SourceKind::camera),
  };
  sources.push_back(source("hidden", SourceKind::screen));
  sources.back().visible = false;
  sources.push_back(source("offair", SourceKind::screen));
  sources.back().on_air_enabled = false;

  // Selection looks at visibility, the on-air flag and the kind, not at whether a source can be
  // read: the text, the three images without a usable path and the camera without a feed are still
  // among the eight. They drop out in build_input_list.
  auto selected = select_sources(sources);
  ASSERT_EQ(selected.size(), 8u);  // hidden, off-air and the sound input are not selected
  // Images come only as the checked copies the pipeline hands in.
  auto inputs = build_input_list(selected, {{"a", 3}, {"b", 4}, {"hidden", 5}},
                                 {{"img", "file:/private/image-1.png"}, {"a", "file:/not/an/image.png"}}, 1920, 1080);
  // The maps hold two decoys. "hidden" has a descriptor but was never selected, and "a" has an
  // image path but is a screen, so it must come in as a capture with descriptor 3.
  ASSERT_EQ(inputs.size(), 3u);
  EXPECT_EQ(inputs[0].source->id, "a");
  EXPECT_EQ(inputs[0].descriptor, 3);
  EXPECT_EQ(inputs[1].source->id, "b");
  EXPECT_EQ(inputs[2].kind, PipelineInput::Kind::image);
  EXPECT_EQ(inputs[2].image_path, "file:/private/image-1.png");

  // The screen at the bottom fills the canvas, so its chain ends in yuv420p without alpha. The
  // window and the image are laid over it and keep alpha through yuva420p.
  auto graph = build_filter_graph(inputs, 1920, 1080, 30);
  // Captures come at their input size; images are scaled to theirs.
  EXPECT_EQ(graph.text.find("[0:v]scale@s0=1920:1080,format=yuv420p"), 0u);
  EXPECT_NE(graph.text.find(";[1:v]scale@s1=1920:1080,format=yuva420p"), std::string::npos);
  EXPECT_NE(graph.text.find(";[2:v]scale@s2=1920:1080:flags=fast_bilinear,format=yuva420p"), std::string::npos);
}

// Two entries share one id and so one descriptor. Two readers on the same pipe would each take
// part of the bytes, so only one input may result.
TEST(InputList, ASourceListedTwiceReadsItsFeederOnce) {
  std::vector<SceneSource> sources = {source("a", SourceKind::screen, {0, 0, 0.5f, 0.5f, 0, 1}),
                                      source("a", SourceKind::screen, {0, 0, 0.25f, 0.25f, 0, 1})};
  auto inputs = build_input_list(select_sources(sources), {{"a", 6000}}, {}, 1920, 1080);
  ASSERT_EQ(inputs.size(), 1u);
  // The later entry decides: 0.25 of 1920 x 1080 is 480 x 270, where the first entry would have
  // given 960 x 540. Raw video carries no size of its own, so a size that differs from what the
  // feeder writes would cut the stream into wrong pictures.
  EXPECT_EQ(inputs[0].size, (InputSize{480, 270}));  // the size of the entry the feeder was made for
}

// Which sources an opaque screen above them hides: [case, the screen's
// source (drawn last), the source under it, whether that one is left out].
TEST(InputList, OnlyWhatAnOpaqueScreenHidesEntirelyIsLeftOut) {
  // The two variants separate filters that can make pixels transparent from those that cannot. An
  // active chroma key opens holes in the screen, while a key that is switched off and a colour
  // correction leave it opaque.
  SceneSource keyed = source("screen", SourceKind::screen);
  keyed.filters = {filter(ChromaKey{"00ff00", 0.3f, 0.1f})};
  SceneSource unkeyed = keyed;
  unkeyed.filters = {filter(ChromaKey{"00ff00", 0.3f, 0.1f}, false), filter(ColorCorrection{0.1f, 1, 1, 0})};
  const SceneSource full = source("screen", SourceKind::screen);
  const SceneSource under = source("under", SourceKind::image, {0.25f, 0.25f, 0.5f, 0.5f, 0, 1});
  // Rectangles are compared after clipping to the canvas, and equal edges count as covered. For
  // example x 0.5 to 1.3 and y -0.2 to 0.3 clip to 0.5 to 1 and 0 to 0.3, which a full screen
  // covers. A picture with nothing on the canvas has no part to cover and is kept.
  struct Case {
    const char* what;
    SceneSource top;
    SceneSource below;
    bool left_out;
  } cases[] = {
      {"a picture inside a full screen", full, under, true},
      {"a capture of the same rectangle", source("screen", SourceKind::screen, {0.25f, 0.25f, 0.5f, 0.5f, 0, 1}),
       source("under", SourceKind::camera, {0.25f, 0.25f, 0.5f, 0.5f, 0, 1}), true},
      {"a picture partly beside the screen", source("screen", SourceKind::screen, {0, 0, 0.5f, 1, 0, 1}), under, false},
      {"a picture whose part beyond the canvas is the only one outside",
       full, source("under", SourceKind::image, {0.5f, -0.2f, 0.8f, 0.5f, 0, 1}), true},
      {"a picture wholly off the canvas", full, source("under", SourceKind::image, {1.5f, 0, 0.2f, 0.2f, 0, 1}), false},
      {"a screen half transparent", source("screen", SourceKind::screen, {0, 0, 1, 1, 0, 0.5f}), under, false},
      {"a screen with a chroma key", keyed, under, false},
      {"a screen whose chroma key is off", unkeyed, under, true},
      {"a window (it may have transparent parts)", source("screen", SourceKind::window), under, false},
  };
  for (const Case& c : cases) {
    std::vector<SceneSource> list = {c.below, c.top};
    // The callback says whether a source has a feed. A screen without one draws nothing, so
    // dropping the pictures below it would leave a gap in the scene.
    const auto kept = without_hidden(select_sources(list), [](const SceneSource&) { return true; }, 1920, 1080);
    ASSERT_EQ(kept.size(), c.left_out ? 1u : 2u) << c.what;
    EXPECT_EQ(kept.back()->id, "screen") << c.what;
    // Above it, or without a feed, the screen hides nothing.
    std::vector<SceneSource> reversed = {c.top, c.below};
    EXPECT_EQ(without_hidden(select_sources(reversed), [](const SceneSource&) { return true; }, 1920, 1080).size(), 2u)
        << c.what;
    EXPECT_EQ(without_hidden(select_sources(list), [](const SceneSource&) { return false; }, 1920, 1080).size(), 2u)
        << c.what;
  }
}

// With nothing to compose, the programme and the preview each get a colour source of their own in
// place of a split. A colour source makes frames as fast as they are taken, so the realtime filter
// holds it to the clock.
TEST(FilterGraph, NoInputGivesTheBlackCanvasAlone) {
  EXPECT_EQ(build_filter_graph({}, 1280, 720, 25).text,
            "color=c=black:s=1280x720:r=25,realtime,format=yuv420p[program];"
            "color=c=black:s=480x270:r=15,realtime,format=rgb24[preview]");
}

// The whole text is compared because labels, order and separators all matter to ffmpeg. The second
// camera lies at x = 0.75 x 1920 = 1440 and y = -0.1 x 1080 = -108. Its switched-off sharpen
// filter leaves no trace, and its opacity of 0.98 becomes the aa factor after the blur.
TEST(FilterGraph, FullGraphOfTwoInputs) {
  SceneSource a = source("a", SourceKind::camera, {0, 0, 1, 1, 0, 1});
  SceneSource b = source("b", SourceKind::camera, {0.75f, -0.1f, 0.25f, 0.25f, 0, 0.98f});
  b.filters = {filter(Blur{4}), filter(Sharpen{1}, false)};
  std::vector<PipelineInput> inputs = {{PipelineInput::Kind::capture, &a, 1, "", {1920, 1080}},
                                       {PipelineInput::Kind::capture, &b, 2, "", {480, 270}}};
  // The last argument is a ready-made filter placed on the composed picture before the split. The
  // builds further down omit it, so there the split follows [composed] directly.
  auto graph = build_filter_graph(inputs, 1920, 1080, 30, std::nullopt, "zmq=bind_address=ipc\\\\:///p/run-1");
  EXPECT_EQ(graph.text,
            "[0:v]scale@s0=1920:1080,format=yuva420p[s0];"
            "[1:v]scale@s1=480:270,format=rgba,boxblur=4:4,colorchannelmixer=aa=0.980,format=rgba,format=yuva420p[s1];"
            "color=c=black:s=1920x1080:r=30,format=yuv420p[base];"
            "[base][s0]overlay@o0=x=0:y=0:format=yuv420:shortest=0[t0];"
            "[t0][s1]overlay@o1=x=1440:y=-108:format=yuv420:shortest=0[composed];"
            "[composed]zmq=bind_address=ipc\\\\:///p/run-1,split=2[program][prev_raw];"
            "[prev_raw]fps=fps=15,scale=480:270:force_original_aspect_ratio=decrease:flags=area,format=rgb24[preview]");
  EXPECT_TRUE(graph.warnings.empty());
  // Where each input lies, and what can change while ffmpeg runs: a chain
  // with a blur is fitted to its size, so only a rebuild resizes it.
  ASSERT_EQ(graph.placements.size(), 2u);
  EXPECT_EQ(graph.placements[0].source_id, "a");
  EXPECT_TRUE(graph.placements[0].overlaid && graph.placements[0].resizable);
  EXPECT_EQ(graph.placements[1].x, 1440);
  EXPECT_EQ(graph.placements[1].y, -108);
  EXPECT_EQ(graph.placements[1].size, (InputSize{480, 270}));
  EXPECT_FLOAT_EQ(graph.placements[1].opacity, 0.98f);
  EXPECT_TRUE(graph.placements[1].overlaid);
  EXPECT_FALSE(graph.placements[1].resizable);

  // A screen over the whole canvas hides the black canvas: it is left out.
  a.kind = SourceKind::screen;
  // The inputs still point at the same source, so changing its kind is enough to change the graph.
  // The screen now takes the place of [base] as the first operand of the overlay, and its chain
  // drops alpha.
  graph = build_filter_graph(inputs, 1920, 1080, 30);
  EXPECT_EQ(graph.text,
            "[0:v]scale@s0=1920:1080,format=yuv420p[s0];"
            "[1:v]scale@s1=480:270,format=rgba,boxblur=4:4,colorchannelmixer=aa=0.980,format=rgba,format=yuva420p[s1];"
            "[s0][s1]overlay@o1=x=1440:y=-108:format=yuv420:shortest=0[composed];"
            "[composed]split=2[program][prev_raw];"
            "[prev_raw]fps=fps=15,scale=480:270:force_original_aspect_ratio=decrease:flags=area,format=rgb24[preview]");
  // The picture under all others has no overlay of its own to move it by.
  EXPECT_FALSE(graph.placements[0].overlaid);
  // Alone, it goes to the outputs as it comes.
  inputs.pop_back();
  EXPECT_EQ(build_filter_graph(inputs, 1920, 1080, 30).text,
            "[0:v]scale@s0=1920:1080[composed];[composed]split=2[program][prev_raw];"
            "[prev_raw]fps=fps=15,scale=480:270:force_original_aspect_ratio=decrease:flags=area,format=rgb24[preview]");
  // Anything that lets the canvas show keeps it: a chroma key, opacity, an
  // offset, a smaller picture; and a canvas of another shape pads the preview.
  struct Kept {
    const char* why;
    Transform transform;
    InputSize size;
    std::vector<SourceFilter> filters;
  } kept[] = {
      {"chroma key", {0, 0, 1, 1, 0, 1}, {1920, 1080}, {filter(ChromaKey{"00ff00", 0.3f, 0.1f})}},
      {"opacity", {0, 0, 1, 1, 0, 0.5f}, {1920, 1080}, {}},
      {"offset", {0.1f, 0, 1, 1, 0, 1}, {1920, 1080}, {}},
      {"smaller", {0, 0, 0.5f, 1, 0, 1}, {960, 1080}, {}},
  };
  // The transform and filters are read through the source pointer, but the size belongs to the
  // input and has to be set alongside them.
  for (const auto& k : kept) {
    a.transform = k.transform;
    a.filters = k.filters;
    inputs[0].size = k.size;
    EXPECT_NE(build_filter_graph(inputs, 1920, 1080, 30).text.find("[base][s0]overlay"), std::string::npos) << k.why;
  }
  a.transform = {0, 0, 1, 1, 0, 1};
  a.filters = {};
  // A 1280 x 1024 canvas has a ratio of 1.25, so fitted to a height of 270 it is only about 338
  // wide. The pad fills the rest and keeps preview frames at 480 x 270, which a reader of raw
  // rgb24 needs to find where each frame ends.
  inputs[0].size = {1280, 1024};
  EXPECT_TRUE(build_filter_graph(inputs, 1280, 1024, 30)
                  .text.ends_with(",pad=480:270:(ow-iw)/2:(oh-ih)/2,format=rgb24[preview]"));
}

// Opacity is limited to 0 to 1, and a value close enough to 1 adds no filter: 0.995 is left out,
// 0.98 is written, 1.7 counts as 1 and -0.25 as 0. A hue of 0.5 is likewise too small to be
// written, while -30 is. Sharpening is not proportional, as 1 gives 1.50 and 4 gives 5.00. A blur
// of 0 still writes its filter.
TEST(FilterGraph, OpacityAndFilterTexts) {
  struct Case {
    float opacity;
    FilterKind kind;
    std::string chain_tail;  // what follows "format=rgba" (the filters work on RGBA as before)
  } cases[] = {
      {0.995f, Blur{2}, ",boxblur=2:2[s0]"},
      {0.98f, Blur{0}, ",boxblur=0:0,colorchannelmixer=aa=0.980[s0]"},
      {1.7f, Blur{1}, ",boxblur=1:1[s0]"},
      {-0.25f, Blur{1}, ",boxblur=1:1,colorchannelmixer=aa=0.000[s0]"},
      {1, ColorCorrection{0.1f, 1, 0.25f, 0.5f}, ",eq=brightness=0.100:contrast=1.000:saturation=0.250[s0]"},
      {1, ColorCorrection{0, 1, 1, -30}, ",eq=brightness=0.000:contrast=1.000:saturation=1.000,hue=h=-30.0[s0]"},
      {1, Sharpen{4}, ",unsharp=luma_msize_x=5:luma_msize_y=5:luma_amount=5.00[s0]"},
      {1, Sharpen{1}, ",unsharp=luma_msize_x=5:luma_msize_y=5:luma_amount=1.50[s0]"},
      {1, ChromaKey{"##00ff00", 0.3f, 0.1f}, ",chromakey=0x00ff00:0.300:0.100[s0]"},
      {1, ChromaKey{"00FF00AA", 0.3f, 0.1f}, ",chromakey=0x00FF00AA:0.300:0.100[s0]"},
      // Colours that are not 6 or 8 hex digits never reach the graph.
      {1, ChromaKey{"00ff00:0.1:0.1,drawtext=text=x", 0.3f, 0.1f}, "[s0]"},
      {1, ChromaKey{"green", 0.3f, 0.1f}, "[s0]"},
      {1, ChromaKey{"#00ff0", 0.3f, 0.1f}, "[s0]"},
      {1, ChromaKey{"00ff00;", 0.3f, 0.1f}, "[s0]"},
      {1, ChromaKey{"", 0.3f, 0.1f}, "[s0]"},
  };
  for (const auto& c : cases) {
    SceneSource s = source("s", SourceKind::screen, {0, 0, 1, 1, 0, c.opacity});
    s.filters = {filter(c.kind)};
    std::vector<PipelineInput> inputs = {{PipelineInput::Kind::capture, &s, 1, "", {640, 360}}};
    auto graph = build_filter_graph(inputs, 1920, 1080, 30);
    // With a single input, the text up to the first semicolon is that input's whole chain.
    std::string chain = graph.text.substr(0, graph.text.find(';'));
    // A tail of nothing but the label is how the table marks a refused colour. The key is dropped,
    // the rest of the chain is still built, and one warning reports it. Commas, colons and
    // semicolons are graph syntax, so a colour passed on unchecked could add filters.
    bool bad_colour = std::holds_alternative<ChromaKey>(c.kind) && c.chain_tail == "[s0]";
    // Laid over the canvas in 4:2:0 with alpha; a plain picture goes there straight from its scale.
    const std::string filters = c.chain_tail.substr(0, c.chain_tail.size() - 4);
    // The input is 640 x 360 on a 1920 x 1080 canvas, so although the transform says full size the
    // screen does not fill the canvas and keeps its alpha format.
    EXPECT_EQ(chain, "[0:v]scale@s0=640:360" + (filters.empty() ? "" : ",format=rgba" + filters + ",format=rgba") +
                         ",format=yuva420p[s0]");
    EXPECT_EQ(graph.warnings.size(), bad_colour ? 1u : 0u) << chain;
  }
}

// Requested rates below 1000 are raised to 1000k. For nvenc the peak is 1.25 times the rate and
// the buffer twice the rate, so 6000 gives 7500k and 12000k. The keyframe distance is two seconds
// of frames, 2 x 30 = 60.
TEST(VideoEncoderArgs, PerCodecWithTheMinimumBitRateAndAKeyframeEveryTwoSeconds) {
  using V = std::vector<std::string>;
  EXPECT_EQ(video_encoder_args("h264_nvenc", 800, 30),
            (V{"-c:v", "h264_nvenc", "-preset", "p4", "-tune", "ll", "-rc", "vbr", "-b:v", "1000k", "-maxrate", "1250k",
               "-bufsize", "2000k", "-g", "60", "-forced-idr", "1", "-pix_fmt", "yuv420p"}));
  EXPECT_EQ(video_encoder_args("h264_nvenc", 6000, 60),
            (V{"-c:v", "h264_nvenc", "-preset", "p4", "-tune", "ll", "-rc", "vbr", "-b:v", "6000k", "-maxrate", "7500k",
               "-bufsize", "12000k", "-g", "120", "-forced-idr", "1", "-pix_fmt", "yuv420p"}));
  // Entry 13 is the buffer size. Twice 4294967295 no longer fits 32 bits, so the doubling has to
  // be done in a wider type or it would wrap.
  EXPECT_EQ(video_encoder_args("h264_nvenc", 4294967295u, 30)[13], "8589934590k");
  EXPECT_EQ(video_encoder_args("h264_qsv", 2500, 25),
            (V{"-c:v", "h264_qsv", "-preset", "fast", "-global_quality", "23", "-b:v", "2500k", "-g", "50", "-forced_idr",
               "1", "-pix_fmt", "nv12"}));
  const V x264 = {"-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-x264-params",
                  "sliced-threads=0:threads=4", "-b:v", "3000k", "-g", "48", "-keyint_min", "48", "-pix_fmt", "yuv420p",
                  "-profile:v", "high"};
  // Codec names are matched exactly, including case, and an unknown or empty name falls back to
  // libx264 and not to an error.
  for (const char* codec : {"libx264", "h264_amf", "H264_NVENC", ""}) EXPECT_EQ(video_encoder_args(codec, 3000, 24), x264);
  // A rate of 0 still gives a group of 2.
  EXPECT_EQ(video_encoder_args("libx264", 3000, 0)[11], "2");
}

// No settings, settings without a device and an empty device id all lead to generated silence, so
// the command line still has a sound input to map. The -re in front makes ffmpeg read that
// generated source at playing speed.
TEST(SoundInput, DeviceOrSilence) {
  using V = std::vector<std::string>;
  const V silence = {"-re", "-f", "lavfi", "-i", "anullsrc=channel_layout=stereo:sample_rate=48000"};
  AudioSettings muted;
  muted.device_id = "mic";
  muted.mute = true;
  AudioSettings empty;
  empty.device_id = "";
  AudioSettings mic;
  mic.device_id = "alsa_input.usb-mic";
  EXPECT_EQ(sound_input_args(std::nullopt, &platform::pulse::ffmpeg_sound_input_args), silence);
  EXPECT_EQ(sound_input_args(AudioSettings{}, &platform::pulse::ffmpeg_sound_input_args), silence);
  EXPECT_EQ(sound_input_args(empty, &platform::pulse::ffmpeg_sound_input_args), silence);
  // A muted device stays open: its chain silences it, and unmuting is a command.
  EXPECT_EQ(sound_input_args(muted, &platform::pulse::ffmpeg_sound_input_args),
            (V{"-f", "pulse", "-thread_queue_size", "512", "-i", "mic"}));
  EXPECT_EQ(sound_input_args(mic, &platform::pulse::ffmpeg_sound_input_args),
            (V{"-f", "pulse", "-thread_queue_size", "512", "-i", "alsa_input.usb-mic"}));
}

// One command is built twice, first with the programme thrown away into the null output and then
// live. Everything up to the maps is the same apart from the frame rate. Sound follows the two
// picture inputs, hence 2:a.
TEST(FfmpegArgs, LiveAndPreviewOnlyCommandLines) {
  SceneSource cap = source("c", SourceKind::screen);
  SceneSource img = image("i", {{"path", "/p.png"}});
  std::vector<PipelineInput> inputs = {{PipelineInput::Kind::capture, &cap, 3, "", {640, 360}},
                                       {PipelineInput::Kind::image, &img, 0, "file:/p.png", {2, 2}}};
  PipelineCommand cmd;
  cmd.inputs = &inputs;
  // A rate of 0 must not reach ffmpeg; the expected list shows it raised to 1.
  cmd.output_fps = 0;
  cmd.sound_input = silent_sound_input_args();
  cmd.filter_graph = "G";
  cmd.codec = "libx264";
  cmd.video_bitrate = 4500;
  cmd.programme_descriptor = 5;

  using V = std::vector<std::string>;
  // A screen's feeder writes packed B, G, R.
  // Its reader reads one picture ahead at most.
  const V head = {"-hide_banner", "-f", "rawvideo", "-thread_queue_size", "1", "-pix_fmt", "bgr24", "-video_size",
                  "640x360", "-framerate", "1", "-i", "pipe:3", "-f", "image2", "-re", "-loop", "1", "-i",
                  "file:/p.png", "-re", "-f", "lavfi", "-i", "anullsrc=channel_layout=stereo:sample_rate=48000",
                  "-filter_complex", "G", "-map", "[program]", "-map", "2:a"};
  const V tail = {"-map", "[preview]", "-c:v", "rawvideo", "-pix_fmt", "rgb24", "-f", "rawvideo", "pipe:1"};

  V preview = head;
  preview.insert(preview.end(), {"-f", "null", "-"});
  preview.insert(preview.end(), tail.begin(), tail.end());
  EXPECT_EQ(build_ffmpeg_args(cmd), preview);

  cmd.live = true;
  cmd.output_fps = 30;
  V live = head;
  // Entry 10 is the value after -framerate, the only part of the shared head that follows the
  // output rate.
  live[10] = "30";
  const V encoder = video_encoder_args("libx264", 4500, 30);
  live.insert(live.end(), encoder.begin(), encoder.end());
  // n counts frames from 0, so this forces a keyframe on the fifth frame in addition to the
  // regular ones.
  live.insert(live.end(), {"-force_key_frames", "expr:eq(n,4)"});
  live.insert(live.end(), {"-c:a", "aac", "-b:a", "128k", "-flush_packets", "1", "-f", "nut", "pipe:5"});
  live.insert(live.end(), tail.begin(), tail.end());
  EXPECT_EQ(build_ffmpeg_args(cmd), live);

  // With no inputs the sound input is input 0.
  std::vector<PipelineInput> none;
  cmd.inputs = &none;
  auto args = build_ffmpeg_args(cmd);
  auto map = std::find(args.begin(), args.end(), "[program]");
  ASSERT_NE(map, args.end());
  // Two places after [program] comes the value of the next -map, the sound. Its number is the
  // count of picture inputs, so it has to follow when that count changes.
  EXPECT_EQ(*(map + 2), "0:a");
}

// The recording output comes last, so its 13 arguments can be compared from the end. The frames
// leave unencoded, and passthrough keeps the timing set by the graph, so ffmpeg neither repeats
// nor drops frames here.
TEST(FfmpegArgs, TheRecordingOutputGoesToAPipeOfItsOwn) {
  std::vector<PipelineInput> none;
  PipelineCommand cmd;
  cmd.inputs = &none;
  cmd.sound_input = silent_sound_input_args();
  cmd.filter_graph = "G";
  cmd.recording_descriptor = 6;
  using V = std::vector<std::string>;
  auto args = build_ffmpeg_args(cmd);
  EXPECT_EQ(V(args.end() - 13, args.end()),
            (V{"-map", "[rec]", "-c:v", "rawvideo", "-pix_fmt", "yuv420p", "-fps_mode", "passthrough", "-flush_packets",
               "1", "-f", "nut", "pipe:6"}));
}

// A sound chain is appended to the picture graph after a semicolon, reads the sound input by its
// number and ends in [sound], which is then mapped in place of 0:a. The name after the @ lets a
// command address that volume filter while ffmpeg runs.
TEST(FfmpegArgs, TheSoundChainShapesTheProgrammesDeviceInputAndTheOutputsAreTheRunsOwn) {
  std::vector<PipelineInput> none;
  PipelineCommand cmd;
  cmd.inputs = &none;
  cmd.sound_input = {"-f", "pulse", "-i", "mic"};
  cmd.filter_graph = "G";
  cmd.sound_chain = "volume@gain=volume=0dB";
  using V = std::vector<std::string>;
  auto args = build_ffmpeg_args(cmd);
  auto graph = std::find(args.begin(), args.end(), "-filter_complex");
  ASSERT_NE(graph, args.end());
  EXPECT_EQ(*(graph + 1), "G;[0:a]volume@gain=volume=0dB[sound]");
  EXPECT_EQ(V(graph + 2, graph + 6), (V{"-map", "[program]", "-map", "[sound]"}));

  // Without the programme no sound is read; without a preview no picture is written out.
  cmd.programme = false;
  // Both the sound input and its chain have to go together. A chain left in the graph would read
  // [0:a] from an input that is no longer there.
  EXPECT_EQ(build_ffmpeg_args(cmd), (V{"-hide_banner", "-filter_complex", "G", "-map", "[preview]", "-c:v", "rawvideo",
                                       "-pix_fmt", "rgb24", "-f", "rawvideo", "pipe:1"}));
  cmd.programme = true;
  cmd.preview = false;
  cmd.live = true;
  cmd.programme_descriptor = 5;
  args = build_ffmpeg_args(cmd);
  EXPECT_EQ(std::find(args.begin(), args.end(), "[preview]"), args.end());
  EXPECT_EQ(std::find(args.begin(), args.end(), "pipe:1"), args.end());
  EXPECT_EQ(args.back(), "pipe:5");
}

// List order decides among visible audio inputs: the hidden one comes first but is passed over,
// and mic wins over later. No settings and settings without a device compare as the same input,
// since both mean silence.
TEST(ProgrammeSound, TheFirstVisibleAudioInput) {
  SceneSource hidden = source("hidden", SourceKind::audio_input);
  hidden.visible = false;
  hidden.audio.device_id = "a";
  SceneSource mic = source("mic", SourceKind::audio_input);
  mic.audio.device_id = "b";
  SceneSource later = source("later", SourceKind::audio_input);
  later.audio.device_id = "c";
  EXPECT_FALSE(programme_sound_of({source("c", SourceKind::screen), hidden}));
  EXPECT_EQ(programme_sound_of({hidden, source("c", SourceKind::screen), mic, later})->device_id, "b");
  AudioSettings none;
  EXPECT_TRUE(same_sound_input(std::nullopt, none));
  EXPECT_TRUE(same_sound_input(mic.audio, mic.audio));
  EXPECT_FALSE(same_sound_input(mic.audio, later.audio));
}

// The recording is scaled from the canvas and not from the preview, here from 640 x 360 up to 1280
// x 720. Passing only a recording keeps the programme and the preview, which is why the split has
// three ways.
TEST(FilterGraph, ARecordingAddsAThirdOutputAtItsOwnSizeAndRate) {
  RecordingBranch rec{1280, 720, 25};
  EXPECT_EQ(build_filter_graph({}, 640, 360, 30, rec).text,
            "color=c=black:s=640x360:r=30,realtime,format=yuv420p[program];"
            "color=c=black:s=480x270:r=15,realtime,format=rgb24[preview];"
            "color=c=black:s=1280x720:r=25,realtime,format=yuv420p[rec]");
  SceneSource a = source("a", SourceKind::screen, {0, 0, 1, 1, 0, 1});
  std::vector<PipelineInput> inputs = {{PipelineInput::Kind::capture, &a, 1, "", {640, 360}}};
  std::string text = build_filter_graph(inputs, 640, 360, 30, rec).text;
  EXPECT_NE(text.find(";[composed]split=3[program][prev_raw][rec_raw];"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(";[rec_raw]crop@rc=640:360:0:0,scale@rs=1280:720,fps=fps=25,format=yuv420p[rec]")) << text;

  // Shut, the branch carries a 2 x 2 corner of each picture; the commands
  // open it at the recording's size and shut it again.
  text = build_filter_graph(inputs, 640, 360, 30, RecordingBranch{2, 2, 30, false}).text;
  EXPECT_TRUE(text.ends_with(";[rec_raw]crop@rc=2:2:0:0,scale@rs=2:2,fps=fps=30,format=yuv420p[rec]")) << text;
  auto as_text = [](const std::vector<GraphCommand>& commands) {
    std::string out;
    for (const GraphCommand& c : commands) out += c.target + " " + c.command + " " + c.argument + ";";
    return out;
  };
  // The targets must match the names crop@rc and scale@rs in the graph text, or ffmpeg would find
  // no filter to change. Only widths and heights are sent; the rate stays as the graph was built
  // with.
  EXPECT_EQ(as_text(recording_branch_commands(rec, 640, 360)), "crop@rc w 640;crop@rc h 360;scale@rs w 1280;scale@rs h 720;");
  // When the branch is shut, its requested 1280 x 720 is ignored and the four values all become 2.
  EXPECT_EQ(as_text(recording_branch_commands(RecordingBranch{1280, 720, 25, false}, 640, 360)),
            "crop@rc w 2;crop@rc h 2;scale@rs w 2;scale@rs h 2;");
}

// An output nobody reads must not appear in the graph, because ffmpeg rejects a split with an
// unconnected end. One output takes null in place of split, and several are listed as programme,
// preview, recording.
TEST(FilterGraph, OnlyTheOutputsARunHasAreMade) {
  SceneSource a = source("a", SourceKind::screen, {0, 0, 1, 1, 0, 1});
  std::vector<PipelineInput> inputs = {{PipelineInput::Kind::capture, &a, 1, "", {640, 360}}};
  const RecordingBranch rec{1280, 720, 25};
  struct Case {
    GraphOutputs outputs;
    const char* composed;  // what the composed picture goes to
    bool preview_branch;
  } cases[] = {
      {{true, false, {}}, "[composed]null[program]", false},
      {{false, true, {}}, "[composed]null[prev_raw]", true},
      {{false, false, rec}, "[composed]null[rec_raw]", false},
      {{true, false, rec}, "[composed]split=2[program][rec_raw]", false},
      {{false, true, rec}, "[composed]split=2[prev_raw][rec_raw]", true},
      // A run asked for nothing still makes its programme.
      {{false, false, {}}, "[composed]null[program]", false},
  };
  for (const auto& c : cases) {
    const std::string text = build_filter_graph(inputs, 640, 360, 30, c.outputs).text;
    EXPECT_NE(text.find(c.composed), std::string::npos) << text;
    EXPECT_EQ(text.find("[prev_raw]fps=fps=15,") != std::string::npos, c.preview_branch) << text;
    EXPECT_EQ(text.find("scale@rs=1280:720") != std::string::npos, c.outputs.recording.has_value()) << text;
  }
  EXPECT_EQ(build_filter_graph({}, 640, 360, 30, GraphOutputs{false, true, {}}).text,
            "color=c=black:s=480x270:r=15,realtime,format=rgb24[preview]");

  // The preview alone is composed at its own rate; anything else at the output's.
  EXPECT_EQ(composition_fps(30, {false, true, {}}), 15);
  EXPECT_EQ(composition_fps(10, {false, true, {}}), 10);
  EXPECT_EQ(composition_fps(60, {true, true, {}}), 60);
  EXPECT_EQ(composition_fps(60, {false, true, rec}), 60);
}

}  // namespace
}  // namespace orvex
