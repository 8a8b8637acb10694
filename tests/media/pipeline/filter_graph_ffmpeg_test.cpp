// The filter graph run by the real ffmpeg: every stored filter value gives a
// graph that starts, and the graph that leaves out what changes nothing and
// composes in 4:2:0 gives the pictures of the full composition in RGBA over
// the black canvas.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "media/pipeline/pipeline_command.hpp"
#include "support/support.hpp"
#include "support/live_ffmpeg.hpp"

namespace orvex {
namespace {

SceneSource source_of(std::string id, SourceKind kind, Transform t, std::vector<FilterKind> kinds = {}) {
  SceneSource s;
  s.id = std::move(id);
  s.kind = kind;
  s.transform = t;
  for (auto& k : kinds) {
    SourceFilter f;
    f.id = "filter-" + std::to_string(s.filters.size() + 1);
    f.enabled = true;
    f.kind = std::move(k);
    s.filters.push_back(std::move(f));
  }
  return s;
}

TEST(FilterGraphInFfmpeg, EveryFilterValueGivesAGraphThatStarts) {
  ORVEX_SKIP_WITHOUT_FFMPEG();
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    FilterKind kind;
    bool left_out;
  } cases[] = {
      {ChromaKey{"00ff00", 0.0f, 0.0f}, false},  {ChromaKey{"00ff00", 0.01f, 1.0f}, false},
      {ChromaKey{"00ff00", -3.0f, -1.0f}, false}, {ChromaKey{"00ff00", 7.0f, 9.0f}, false},
      {ChromaKey{"00ff00", inf, 0.1f}, true},     {ChromaKey{"00ff00", 0.3f, nan}, true},
      {ColorCorrection{-1, -1000, 0, 0}, false},  {ColorCorrection{-9, -5000, -2, 1e9f}, false},
      {ColorCorrection{9, 5000, 30, -1e9f}, false}, {ColorCorrection{nan, 1, 1, 0}, true},
      {ColorCorrection{0, 1, 1, inf}, true},      {Sharpen{-2.0f / 1.5f}, false},
      {Sharpen{-100}, false},                     {Sharpen{100}, false},
      {Sharpen{-inf}, true},                      {Blur{3}, false},
      {Blur{4}, false},                           {Blur{4294967295u}, false},
  };
  // Inputs of 8 x 6 and of the smallest size, 2 x 2.
  for (Transform t : {Transform{0, 0, 0.125f, 0.1666f, 0, 1}, Transform{0.5f, 0.5f, 0.01f, 0.01f, 0, 1}}) {
    for (const auto& c : cases) {
      SceneSource s = source_of("src", SourceKind::camera, t, {c.kind});
      PipelineInput input{PipelineInput::Kind::capture, &s, 1, "", input_size(64, 36, t)};
      FilterGraph graph = build_filter_graph({input}, 64, 36, 30);
      const std::string size = fmt::format("{}x{}", input.size.width, input.size.height);
      std::string output;
      int status = test::run({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                              "color=c=green:s=" + size + ":r=30:d=0.2", "-filter_complex", graph.text, "-map",
                              "[program]", "-frames:v", "6", "-f", "null", "-", "-map", "[preview]", "-frames:v", "3", "-f", "null", "-"},
                             &output);
      EXPECT_EQ(status, 0) << graph.text << "\n" << output;
      EXPECT_EQ(graph.text.find("inf"), std::string::npos) << graph.text;
      EXPECT_EQ(graph.text.find("nan"), std::string::npos) << graph.text;
      ASSERT_EQ(graph.warnings.size(), c.left_out ? 1u : 0u) << graph.text;
      if (c.left_out) {
        EXPECT_NE(graph.warnings[0].find("Filter filter-1 of source src left out"), std::string::npos);
      }
    }
  }
}

// The graph as it stood before steps that change nothing were left out:
// every input scaled, the black canvas under every source, the preview
// scaled before its rate step.
std::string full_composition(const std::vector<PipelineInput>& inputs, std::uint32_t w, std::uint32_t h, unsigned fps) {
  std::vector<std::string> pieces;
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    std::string chain = fmt::format("[{}:v]scale={}:{}:flags=fast_bilinear,format=rgba", k, inputs[k].size.width,
                                    inputs[k].size.height);
    for (const auto& f : inputs[k].source->filters) chain += *video_filter_text(f.kind, inputs[k].size, nullptr);
    float o = std::clamp(inputs[k].source->transform.opacity, 0.0f, 1.0f);
    if (std::fabs(o - 1.0f) > 0.01f) chain += fmt::format(",colorchannelmixer=aa={:.3f}", o);
    pieces.push_back(chain + fmt::format("[s{}]", k));
  }
  pieces.push_back(fmt::format("color=c=black:s={}x{}:r={},format=rgba[base]", w, h, fps));
  std::string prev = "base";
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    const Transform& t = inputs[k].source->transform;
    std::string out = k + 1 == inputs.size() ? std::string("composed") : fmt::format("t{}", k);
    pieces.push_back(fmt::format("[{}][s{}]overlay=x={}:y={}:format=auto:shortest=0[{}]", prev, k, canvas_position(w, t.x),
                                 canvas_position(h, t.y), out));
    prev = out;
  }
  pieces.push_back("[composed]split=2[program][prev_raw]");
  // The preview's own downscale, whatever the composition before it.
  pieces.push_back(fmt::format(
      "[prev_raw]scale=480:270:force_original_aspect_ratio=decrease:flags={},pad=480:270:(ow-iw)/2:(oh-ih)/2,fps=fps=15,"
      "format=rgb24[preview]",
      kPreviewScaleFlags));
  return fmt::format("{}", fmt::join(pieces, ";"));
}

// The programme (as the encoder takes it, 4:2:0) and the preview pictures
// of `graph` over the inputs (read at `fps`), for the outputs it has.
std::pair<std::string, std::string> pictures_of(const std::string& graph, const std::vector<PipelineInput>& inputs,
                                                const std::vector<std::string>& input_files, const test::TempDir& dir,
                                                const std::string& tag, unsigned fps = 30) {
  std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    if (inputs[k].kind == PipelineInput::Kind::capture)
      args.insert(args.end(), {"-f", "rawvideo", "-pix_fmt", raw_pixel_format(feed_pixels(inputs[k].source->kind)),
                               "-video_size",
                               fmt::format("{}x{}", inputs[k].size.width, inputs[k].size.height), "-framerate",
                               std::to_string(fps)});
    else
      args.insert(args.end(), {"-loop", "1", "-framerate", std::to_string(fps)});
    args.insert(args.end(), {"-i", input_files[k]});
  }
  const auto program = dir.path() / (tag + ".yuv"), preview = dir.path() / (tag + ".rgb");
  std::filesystem::remove(program);
  std::filesystem::remove(preview);
  args.insert(args.end(), {"-filter_complex", graph});
  if (graph.find("[program]") != std::string::npos)
    args.insert(args.end(), {"-map", "[program]", "-frames:v", "8", "-pix_fmt", "yuv420p", "-f", "rawvideo",
                             program.string()});
  if (graph.find("[preview]") != std::string::npos)
    args.insert(args.end(), {"-map", "[preview]", "-frames:v", "3", "-f", "rawvideo", preview.string()});
  std::string output;
  EXPECT_EQ(test::run(args, &output), 0) << graph << "\n" << output;
  return {test::read_file(program), test::read_file(preview)};
}

// The peak signal-to-noise ratio of `b` against `a` in dB (the same size; 99 when equal).
double psnr(const std::string& a, const std::string& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i]);
    sum += d * d;
  }
  return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * static_cast<double>(a.size()) / sum);
}

TEST(FilterGraphInFfmpeg, LeavingOutWhatChangesNothingKeepsEveryPicture) {
  ORVEX_SKIP_WITHOUT_FFMPEG();
  // Larger than the preview, as canvases are: its pictures are made smaller.
  constexpr std::uint32_t W = 960, H = 540;
  // The programme is composed in 4:2:0 and a screen converted from packed
  // B, G, R, whose colour planes sit half a pixel apart from swscale's other
  // path: at the sharp colour edges of the test pattern that leaves 47 to 56
  // dB, well above what the encoder keeps. The preview is now made from the
  // 4:2:0 picture the viewers get, with its quarter-size colour: 32 to 36 dB
  // on the pattern.
  constexpr double kProgrammeDb = 45, kPreviewDb = 30;
  test::TempDir dir;
  // Moving test pictures as a feeder writes them, and a picture with transparent parts.
  auto raw = [&](const std::string& name, InputSize size, SourceKind kind) {
    const std::string path = (dir.path() / name).string();
    EXPECT_EQ(test::run({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                         fmt::format("testsrc2=s={}x{}:r=30", size.width, size.height), "-frames:v", "12", "-pix_fmt",
                         raw_pixel_format(feed_pixels(kind)), "-f", "rawvideo", path}),
              0);
    return path;
  };
  // The same pictures as a feeder at 15 a second writes them: every other one.
  auto every_other = [&](const std::string& path) {
    std::string all = test::read_file(path), kept;
    const std::size_t frames = 12, frame = all.size() / frames;
    for (std::size_t k = 0; k < frames; k += 2) kept += all.substr(k * frame, frame);
    const std::string half = path + ".15";
    std::ofstream(half, std::ios::binary) << kept;
    return half;
  };
  const std::string image = (dir.path() / "logo.png").string();
  ASSERT_EQ(test::run({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                       "color=c=red@0.5:s=96x54,format=rgba,drawbox=x=10:y=10:w=40:h=20:c=blue@1:t=fill", "-frames:v",
                       "1", image}),
            0);
  const Transform full{0, 0, 1, 1, 0, 1};
  struct Scene {
    const char* name;
    std::vector<SceneSource> sources;
  } scenes[] = {
      {"one full-canvas screen", {source_of("screen", SourceKind::screen, full)}},
      {"two overlapping sources",
       {source_of("screen", SourceKind::screen, full),
        source_of("camera", SourceKind::camera, {0.5f, 0.4f, 0.6f, 0.6f, 0, 0.7f})}},
      {"two overlapping windows",
       {source_of("w1", SourceKind::window, {0.1f, 0.1f, 0.5f, 0.5f, 0, 1}),
        source_of("w2", SourceKind::window, {0.3f, 0.3f, 0.5f, 0.5f, 0, 1})}},
      {"a filtered source",
       {source_of("screen", SourceKind::screen, full,
                  {ColorCorrection{0.1f, 1.2f, 0.8f, 30}, Sharpen{1}, Blur{2}})}},
      {"an image over a screen",
       {source_of("screen", SourceKind::screen, full), source_of("logo", SourceKind::image, {0.1f, 0.1f, 0.3f, 0.3f, 0, 1})}},
  };
  for (auto& scene : scenes) {
    std::vector<PipelineInput> inputs;
    std::vector<std::string> files, files_at_15;
    for (auto& s : scene.sources) {
      const InputSize size = input_size(W, H, s.transform);
      const bool is_image = s.kind == SourceKind::image;
      inputs.push_back({is_image ? PipelineInput::Kind::image : PipelineInput::Kind::capture, &s, 1, "", size});
      files.push_back(is_image ? image : raw(s.id + ".raw", size, s.kind));
      files_at_15.push_back(is_image ? image : every_other(files.back()));
    }
    auto before = pictures_of(full_composition(inputs, W, H, 30), inputs, files, dir, "before");
    const std::string graph = build_filter_graph(inputs, W, H, 30).text;
    auto after = pictures_of(graph, inputs, files, dir, "after");
    ASSERT_EQ(before.first.size(), std::size_t{W} * H * 3 / 2 * 8) << scene.name;
    ASSERT_EQ(before.second.size(), std::size_t{480} * 270 * 3 * 3) << scene.name;
    ASSERT_EQ(after.first.size(), before.first.size()) << scene.name;
    ASSERT_EQ(after.second.size(), before.second.size()) << scene.name;
    // Blending in 4:2:0 differs from blending in RGBA only by rounding and
    // by the colour of pixels at the edges of what is laid, where the
    // colour is shared by four pixels.
    EXPECT_GE(psnr(before.first, after.first), kProgrammeDb) << scene.name << ": " << graph;
    EXPECT_GE(psnr(before.second, after.second), kPreviewDb) << scene.name << ": " << graph;

    // A stream nobody previews: the programme alone, the same pictures.
    const std::string programme_only = build_filter_graph(inputs, W, H, 30, GraphOutputs{true, false, {}}).text;
    EXPECT_TRUE(pictures_of(programme_only, inputs, files, dir, "programme").first == after.first)
        << scene.name << ": " << programme_only;
    // The preview alone, composed at its own rate from inputs fed at that
    // rate: the pictures the preview of the whole graph kept (a lone screen
    // goes straight into the small RGB picture, without the 4:2:0 step).
    const GraphOutputs preview{false, true, {}};
    const std::string preview_only = build_filter_graph(inputs, W, H, composition_fps(30, preview), preview).text;
    const std::string alone = pictures_of(preview_only, inputs, files_at_15, dir, "preview", 15).second;
    ASSERT_EQ(alone.size(), before.second.size()) << scene.name;
    EXPECT_GE(psnr(before.second, alone), kPreviewDb) << scene.name << ": " << preview_only;
  }
}

}  // namespace
}  // namespace orvex
