#include "media/pipeline/pipeline_command.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>


namespace orvex {

std::uint32_t input_extent(std::uint32_t canvas, float fraction) {
  float r = std::round(static_cast<float>(canvas) * fraction);
  std::uint32_t v;
  if (!(r > 0))
    v = 0;
  else if (r >= 4294967296.0f)
    v = std::numeric_limits<std::uint32_t>::max();
  else
    v = static_cast<std::uint32_t>(r);
  if (v < 3) v = 2;
  return v & ~std::uint32_t{1};
}

InputSize input_size(std::uint32_t canvas_width, std::uint32_t canvas_height, const Transform& transform) {
  return {input_extent(canvas_width, transform.width), input_extent(canvas_height, transform.height)};
}

std::int32_t canvas_position(std::uint32_t canvas, float fraction) {
  float r = std::round(static_cast<float>(canvas) * fraction);
  if (std::isnan(r)) return 0;
  if (r >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (r <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

bool is_capture_kind(SourceKind kind) {
  switch (kind) {
    case SourceKind::screen:
    case SourceKind::window:
    case SourceKind::game:
    case SourceKind::camera:
    case SourceKind::browser:
      return true;
    default:
      return false;
  }
}

FramePixels feed_pixels(SourceKind kind) { return kind == SourceKind::screen ? FramePixels::bgr : FramePixels::rgba; }

const char* raw_pixel_format(FramePixels pixels) { return pixels == FramePixels::bgr ? "bgr24" : "rgba"; }

std::vector<const SceneSource*> select_sources(const std::vector<SceneSource>& sources) {
  std::vector<const SceneSource*> out;
  for (const auto& s : sources)
    if (s.visible && s.on_air_enabled && s.kind != SourceKind::audio_input) out.push_back(&s);
  return out;
}

namespace {

// Where a source lies on the canvas, as ffmpeg lays it: [x0, x1) x [y0, y1).
struct CanvasRect {
  std::int64_t x0, y0, x1, y1;
  bool empty() const { return x0 >= x1 || y0 >= y1; }
  bool holds(const CanvasRect& r) const { return r.x0 >= x0 && r.y0 >= y0 && r.x1 <= x1 && r.y1 <= y1; }
};

CanvasRect rect_of(const Transform& t, std::uint32_t w, std::uint32_t h) {
  const std::int64_t x = canvas_position(w, t.x), y = canvas_position(h, t.y);
  return {x, y, x + input_extent(w, t.width), y + input_extent(h, t.height)};
}

bool hides_what_is_under(const SceneSource& s, const std::function<bool(const SceneSource&)>& fed) {
  if (s.kind != SourceKind::screen || !fed(s)) return false;
  // The graph lays a source of this opacity without any mixing of its alpha.
  if (!(std::fabs(std::clamp(s.transform.opacity, 0.0f, 1.0f) - 1.0f) <= 0.01f)) return false;
  return std::none_of(s.filters.begin(), s.filters.end(), [](const SourceFilter& f) {
    return f.enabled && std::holds_alternative<ChromaKey>(f.kind);
  });
}

}  // namespace

std::vector<const SceneSource*> without_hidden(const std::vector<const SceneSource*>& selected,
                                               const std::function<bool(const SceneSource&)>& fed, std::uint32_t w,
                                               std::uint32_t h) {
  std::vector<CanvasRect> covers;  // of the opaque sources above the one looked at
  std::vector<const SceneSource*> kept;
  for (auto it = selected.rbegin(); it != selected.rend(); ++it) {
    const SceneSource& s = **it;
    const CanvasRect whole = rect_of(s.transform, w, h);
    const CanvasRect seen{std::max<std::int64_t>(whole.x0, 0), std::max<std::int64_t>(whole.y0, 0),
                          std::min<std::int64_t>(whole.x1, w), std::min<std::int64_t>(whole.y1, h)};
    const bool hidden = !seen.empty() && std::any_of(covers.begin(), covers.end(), [&](const CanvasRect& c) {
      return c.holds(seen);
    });
    if (hidden) continue;
    kept.insert(kept.begin(), &s);
    if (hides_what_is_under(s, fed)) covers.push_back(whole);
  }
  return kept;
}

std::vector<PipelineInput> build_input_list(const std::vector<const SceneSource*>& selected,
                                            const std::map<std::string, int>& feeder_pipes,
                                            const std::map<std::string, std::string>& image_files,
                                            std::uint32_t canvas_width, std::uint32_t canvas_height) {
  std::vector<PipelineInput> inputs;
  for (std::size_t i = 0; i < selected.size(); ++i) {
    const SceneSource& source = *selected[i];
    PipelineInput input;
    input.source = &source;
    input.size = input_size(canvas_width, canvas_height, source.transform);
    if (auto pipe = feeder_pipes.find(source.id); pipe != feeder_pipes.end() && is_capture_kind(source.kind)) {
      // A source id listed twice has one feeder, made for its last entry; only
      // that entry reads it, so that the input size matches what is fed.
      bool later = std::any_of(selected.begin() + i + 1, selected.end(), [&](const SceneSource* other) {
        return other->id == source.id && is_capture_kind(other->kind);
      });
      if (later) continue;
      input.kind = PipelineInput::Kind::capture;
      input.descriptor = pipe->second;
    } else if (auto file = image_files.find(source.id); file != image_files.end() && source.kind == SourceKind::image) {
      input.kind = PipelineInput::Kind::image;
      input.image_path = file->second;
    } else {
      continue;
    }
    inputs.push_back(std::move(input));
  }
  return inputs;
}

namespace {

bool is_hex_colour(std::string_view c) {
  if (c.size() != 6 && c.size() != 8) return false;
  return std::all_of(c.begin(), c.end(), [](char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
  });
}

// Each value is brought into the range its ffmpeg filter accepts (a value
// outside makes ffmpeg refuse the whole graph); a value that is not a
// number at all has no nearest valid one, and its filter is left out.
struct FilterTextVisitor {
  InputSize size;
  std::string* warning;

  std::optional<std::string> left_out(std::string why) const {
    if (warning) *warning = std::move(why);
    return std::nullopt;
  }

  std::optional<std::string> operator()(const ChromaKey& k) const {
    std::string_view colour = k.color;
    while (!colour.empty() && colour.front() == '#') colour.remove_prefix(1);
    // Anything else in the colour would become filter-graph syntax.
    if (!is_hex_colour(colour))
      return left_out(fmt::format("chroma key colour '{}' is not 6 or 8 hexadecimal digits", k.color));
    if (!std::isfinite(k.tolerance) || !std::isfinite(k.feather))
      return left_out("chroma key tolerance or feather is not a finite number");
    return fmt::format(",chromakey=0x{}:{:.3f}:{:.3f}", colour, std::clamp(k.tolerance, 0.01f, 1.0f),
                       std::clamp(k.feather, 0.0f, 1.0f));
  }
  std::optional<std::string> operator()(const ColorCorrection& c) const {
    if (!std::isfinite(c.brightness) || !std::isfinite(c.contrast) || !std::isfinite(c.saturation) ||
        !std::isfinite(c.hue_shift))
      return left_out("color correction value is not a finite number");
    std::string text = fmt::format(",eq=brightness={:.3f}:contrast={:.3f}:saturation={:.3f}",
                                   std::clamp(c.brightness, -1.0f, 1.0f), std::clamp(c.contrast, -1000.0f, 1000.0f),
                                   std::clamp(c.saturation, 0.0f, 3.0f));
    // Whole turns change nothing; what is left of them is the shift.
    if (std::fabs(c.hue_shift) > 0.5f) text += fmt::format(",hue=h={:.1f}", std::fmod(c.hue_shift, 360.0f));
    return text;
  }
  std::optional<std::string> operator()(const Sharpen& s) const {
    if (!std::isfinite(s.strength)) return left_out("sharpen strength is not a finite number");
    return fmt::format(",unsharp=luma_msize_x=5:luma_msize_y=5:luma_amount={:.2f}",
                       std::clamp(s.strength * 1.5f, -2.0f, 5.0f));
  }
  std::optional<std::string> operator()(const Blur& b) const {
    // boxblur takes a radius of at most half the smaller side of its input.
    const std::uint32_t radius = std::min(b.radius, std::min(size.width, size.height) / 2);
    return fmt::format(",boxblur={}:{}", radius, radius);
  }
};

// A screen capture (a monitor's picture is always opaque) of the canvas's
// size at (0, 0), at full opacity, with only filters that keep it opaque (no
// chroma key, whose keyed parts would show the black canvas).
bool covers_the_canvas(const PipelineInput& input, const std::string& chain, std::uint32_t w, std::uint32_t h) {
  const SceneSource& s = *input.source;
  if (input.kind != PipelineInput::Kind::capture || s.kind != SourceKind::screen) return false;
  if (input.size.width != w || input.size.height != h) return false;
  if (canvas_position(w, s.transform.x) != 0 || canvas_position(h, s.transform.y) != 0) return false;
  return chain.find("chromakey") == std::string::npos && chain.find("colorchannelmixer") == std::string::npos;
}

}  // namespace

std::optional<std::string> video_filter_text(const FilterKind& kind, InputSize size, std::string* warning) {
  return std::visit(FilterTextVisitor{size, warning}, kind);
}

FilterGraph build_filter_graph(const std::vector<PipelineInput>& inputs, std::uint32_t w, std::uint32_t h,
                               std::uint8_t fps, const std::optional<RecordingBranch>& recording,
                               const std::string& command_filter) {
  return build_filter_graph(inputs, w, h, fps, GraphOutputs{true, true, recording}, command_filter);
}

std::uint8_t composition_fps(std::uint8_t output_fps, const GraphOutputs& outputs) {
  if (outputs.programme || outputs.recording || !outputs.preview) return output_fps;
  return std::min<std::uint8_t>(output_fps, kPreviewFps);
}

FilterGraph build_filter_graph(const std::vector<PipelineInput>& inputs, std::uint32_t w, std::uint32_t h,
                               std::uint8_t fps, const GraphOutputs& wanted, const std::string& command_filter) {
  FilterGraph graph;
  GraphOutputs outputs = wanted;
  if (!outputs.programme && !outputs.preview && !outputs.recording) outputs.programme = true;
  const std::optional<RecordingBranch>& recording = outputs.recording;
  // Nothing to place without inputs: no commands either. Nothing read
  // paces a generated picture, and ffmpeg would make it as fast as it can
  // (about a hundred times real time): each is held to the clock.
  if (inputs.empty()) {
    std::vector<std::string> pieces;
    if (outputs.programme)
      pieces.push_back(fmt::format("color=c=black:s={}x{}:r={},realtime,format=yuv420p[program]", w, h, fps));
    if (outputs.preview)
      pieces.push_back(fmt::format("color=c=black:s={}x{}:r={},realtime,format=rgb24[preview]", 480, 270, kPreviewFps));
    if (recording)
      pieces.push_back(fmt::format("color=c=black:s={}x{}:r={},realtime,format=yuv420p[rec]", recording->width,
                                   recording->height, recording->fps));
    graph.text = fmt::format("{}", fmt::join(pieces, ";"));
    return graph;
  }
  const std::string commands = command_filter.empty() ? std::string() : command_filter + ",";
  std::vector<std::string> pieces;
  std::vector<std::string> chains(inputs.size());
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    const PipelineInput& input = inputs[k];
    InputPlacement& placed = graph.placements.emplace_back();
    placed.source_id = input.source->id;
    placed.size = input.size;
    placed.x = canvas_position(w, input.source->transform.x);
    placed.y = canvas_position(h, input.source->transform.y);
    // A capture's feeder writes its pictures at the input size already: its
    // scale passes them on untouched until a resize while ffmpeg runs.
    const std::string scaled = input.kind == PipelineInput::Kind::capture
                                   ? fmt::format("[{}:v]scale@s{}={}:{}", k, k, input.size.width, input.size.height)
                                   : fmt::format("[{}:v]scale@s{}={}:{}:flags=fast_bilinear", k, k, input.size.width,
                                                 input.size.height);
    std::string filters;
    for (const SourceFilter& filter : input.source->filters) {
      if (!filter.enabled) continue;
      std::string warning;
      if (auto text = video_filter_text(filter.kind, input.size, &warning))
        filters += *text;
      else
        graph.warnings.push_back(fmt::format("Filter {} of source {} left out: {}", filter.id, input.source->id, warning));
    }
    // Blur radii and sharpening buffers are fitted to the size at the start.
    placed.resizable = filters.empty();
    float o = std::clamp(input.source->transform.opacity, 0.0f, 1.0f);
    placed.opacity = o;
    if (std::fabs(o - 1.0f) > 0.01f) filters += fmt::format(",colorchannelmixer=aa={:.3f}", o);
    // Filters and opacity work on RGBA from end to end as they always have
    // (in 4:2:0 a blur's radius would apply to the half-size colour planes
    // too, and a picture of the smallest sizes would refuse it); a plain
    // picture is brought by its scale straight to what the composition takes.
    chains[k] = filters.empty() ? scaled : scaled + ",format=rgba" + filters + ",format=rgba";
  }
  // The programme is composed in 4:2:0, the encoder's own format: laid over
  // a picture that the last conversion made (and so may write into), an
  // overlay blends in place, where over a picture it may not change it first
  // copies the whole canvas; and the encoder takes the result as it is.
  // Laid at (0, 0) over the black canvas, an opaque picture of the canvas's
  // size is all that shows of it: the canvas and that overlay are left out,
  // and that picture is the one converted.
  const bool covers_canvas = covers_the_canvas(inputs.front(), chains.front(), w, h);
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    if (k > 0 || !covers_canvas)
      chains[k] += ",format=yuva420p";
    else if (inputs.size() > 1)
      chains[k] += ",format=yuv420p";
  }
  if (covers_canvas && inputs.size() == 1) {
    // Nothing to lay out: the picture goes to the outputs as it comes, and
    // each converts it once, to what it takes (a preview alone reads a
    // screen's bytes straight into its small RGB picture).
    pieces.push_back(chains.front() + "[composed]");
  } else {
    for (std::size_t k = 0; k < inputs.size(); ++k) pieces.push_back(chains[k] + fmt::format("[s{}]", k));
    std::string prev = "base";
    std::size_t first = 0;
    if (covers_canvas) {
      prev = "s0";
      first = 1;
    } else {
      pieces.push_back(fmt::format("color=c=black:s={}x{}:r={},format=yuv420p[base]", w, h, fps));
    }
    for (std::size_t k = first; k < inputs.size(); ++k) {
      std::string out = k + 1 == inputs.size() ? std::string("composed") : fmt::format("t{}", k);
      const InputPlacement& placed = graph.placements[k];
      pieces.push_back(fmt::format("[{}][s{}]overlay@o{}=x={}:y={}:format=yuv420:shortest=0[{}]", prev, k, k, placed.x,
                                   placed.y, out));
      graph.placements[k].overlaid = true;
      prev = out;
    }
  }
  std::vector<std::string> branches;
  if (outputs.programme) branches.push_back("[program]");
  if (outputs.preview) branches.push_back("[prev_raw]");
  if (recording) branches.push_back("[rec_raw]");
  // A lone output takes the composed picture as it is.
  pieces.push_back(fmt::format("[composed]{}{}{}", commands,
                               branches.size() == 1 ? std::string("null") : fmt::format("split={}", branches.size()),
                               fmt::join(branches, "")));
  // The rate step first: only the pictures the preview keeps are scaled. A
  // canvas of the preview's shape is scaled to the whole preview, with
  // nothing to pad.
  const bool preview_shape = std::uint64_t{w} * 270 == std::uint64_t{h} * 480;
  if (outputs.preview)
    pieces.push_back(
        fmt::format("[prev_raw]fps=fps={},scale=480:270:force_original_aspect_ratio=decrease:flags={}{},format=rgb24[preview]",
                    kPreviewFps, kPreviewScaleFlags, preview_shape ? "" : ",pad=480:270:(ow-iw)/2:(oh-ih)/2"));
  if (recording) {
    const std::uint32_t crop_w = recording->open ? w : 2, crop_h = recording->open ? h : 2;
    const std::uint32_t out_w = recording->open ? recording->width : 2, out_h = recording->open ? recording->height : 2;
    // The crop only moves the planes' pointers; the scale passes a picture
    // of its own size on untouched.
    pieces.push_back(fmt::format("[rec_raw]crop@rc={}:{}:0:0,scale@rs={}:{},fps=fps={},format=yuv420p[rec]", crop_w,
                                 crop_h, out_w, out_h, recording->fps));
  }
  graph.text = fmt::format("{}", fmt::join(pieces, ";"));
  return graph;
}

std::vector<GraphCommand> recording_branch_commands(const RecordingBranch& to, std::uint32_t canvas_width,
                                                    std::uint32_t canvas_height) {
  const std::uint32_t crop_w = to.open ? canvas_width : 2, crop_h = to.open ? canvas_height : 2;
  const std::uint32_t out_w = to.open ? to.width : 2, out_h = to.open ? to.height : 2;
  return {{"crop@rc", "w", std::to_string(crop_w)},
          {"crop@rc", "h", std::to_string(crop_h)},
          {"scale@rs", "w", std::to_string(out_w)},
          {"scale@rs", "h", std::to_string(out_h)}};
}

std::uint32_t capture_input_fps(std::uint32_t output_fps) { return std::max<std::uint32_t>(output_fps, 1); }

std::vector<std::string> video_encoder_args(const std::string& codec, std::uint32_t video_bitrate, std::uint32_t fps) {
  const std::uint64_t v = std::max<std::uint32_t>(video_bitrate, 1000);
  auto k = [](std::uint64_t n) { return fmt::format("{}k", n); };
  const std::string gop = std::to_string(2 * std::uint64_t{std::max<std::uint32_t>(fps, 1)});
  // 4:2:0, each encoder in the form it takes: fed RGB without a pixel
  // format, libx264 would write 4:4:4, which players and ingests refuse.
  if (codec == "h264_nvenc")
    return {"-c:v", "h264_nvenc", "-preset", "p4", "-tune", "ll", "-rc", "vbr", "-b:v", k(v), "-maxrate", k(v + v / 4),
            "-bufsize", k(2 * v), "-g", gop, "-forced-idr", "1", "-pix_fmt", "yuv420p"};
  if (codec == "h264_qsv")
    return {"-c:v", "h264_qsv", "-preset", "fast", "-global_quality", "23", "-b:v", k(v), "-g", gop, "-forced_idr", "1",
            "-pix_fmt", "nv12"};
  // Frame threads in place of the slice threads that "zerolatency" chooses:
  // with slices ffmpeg's one loop waits for every picture's encode, and on a
  // busy machine the programme falls far below its rate (12.5 against 25.6
  // pictures a second at the server in the same run, 1080p30). Four pictures
  // in flight add 133 ms at 30 a second; no B-frames, no look-ahead.
  return {"-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-x264-params", "sliced-threads=0:threads=4",
          "-b:v", k(v), "-g", gop, "-keyint_min", gop, "-pix_fmt", "yuv420p", "-profile:v", "high"};
}

std::optional<AudioSettings> programme_sound_of(const std::vector<SceneSource>& sources) {
  for (const SceneSource& source : sources)
    if (source.kind == SourceKind::audio_input && source.visible) return source.audio;
  return std::nullopt;
}

bool same_sound_input(const std::optional<AudioSettings>& a, const std::optional<AudioSettings>& b) {
  auto device = [](const std::optional<AudioSettings>& s) {
    return s && s->device_id ? *s->device_id : std::string();
  };
  return device(a) == device(b);
}

std::vector<std::string> silent_sound_input_args() {
  return {"-re", "-f", "lavfi", "-i", "anullsrc=channel_layout=stereo:sample_rate=48000"};
}

std::vector<std::string> sound_input_args(const std::optional<AudioSettings>& stream_audio,
                                          SoundDeviceArgs device_args) {
  if (!stream_audio || !stream_audio->device_id || stream_audio->device_id->empty()) return silent_sound_input_args();
  return device_args(*stream_audio->device_id);
}

std::vector<std::string> build_ffmpeg_args(const PipelineCommand& command) {
  std::vector<std::string> args = {"-hide_banner"};
  // Images and generated silence are read at their own rate ("-re"): without
  // it a scene of images runs many times faster than real time, sending the
  // programme too fast and the preview at hundreds of pictures a second.
  // Captures are paced by their feeders and devices by themselves.
  // ffmpeg refuses a raw input at 0 frames per second. A capture's reader
  // reads at most one picture ahead of the composition: a picture it queued
  // is shown as late as it waited, and while ffmpeg opened its graph and
  // encoder a queue of eight filled with pictures that were up to 1.5 s old
  // by the time they were composed.
  const unsigned input_fps = capture_input_fps(command.output_fps);
  for (const PipelineInput& input : *command.inputs) {
    if (input.kind == PipelineInput::Kind::capture) {
      args.insert(args.end(), {"-f", "rawvideo", "-thread_queue_size", "1", "-pix_fmt",
                               raw_pixel_format(feed_pixels(input.source->kind)), "-video_size",
                               fmt::format("{}x{}", input.size.width, input.size.height), "-framerate",
                               std::to_string(input_fps), "-i", fmt::format("pipe:{}", input.descriptor)});
    } else {
      // The reader the image was checked with.
      args.insert(args.end(), {"-f", "image2", "-re", "-loop", "1", "-i", input.image_path});
    }
  }
  // The sound belongs to the programme alone.
  if (command.programme) args.insert(args.end(), command.sound_input.begin(), command.sound_input.end());
  std::string audio_map = fmt::format("{}:a", command.inputs->size());
  if (command.sound_chain.empty() || !command.programme) {
    args.insert(args.end(), {"-filter_complex", command.filter_graph});
  } else {
    args.insert(args.end(), {"-filter_complex", fmt::format("{};[{}]{}[sound]", command.filter_graph, audio_map,
                                                            command.sound_chain)});
    audio_map = "[sound]";
  }
  if (command.programme) args.insert(args.end(), {"-map", "[program]", "-map", audio_map});
  if (command.programme && command.live) {
    auto enc = video_encoder_args(command.codec, command.video_bitrate, command.output_fps);
    args.insert(args.end(), enc.begin(), enc.end());
    args.insert(args.end(), {"-force_key_frames", fmt::format("expr:eq(n,{})", kFirstCurrentPicture)});
    // Each packet goes to the carrier as it is made.
    args.insert(args.end(), {"-c:a", "aac", "-b:a", "128k", "-flush_packets", "1", "-f", "nut",
                             fmt::format("pipe:{}", command.programme_descriptor)});
  } else if (command.programme) {
    args.insert(args.end(), {"-f", "null", "-"});
  }
  if (command.preview)
    args.insert(args.end(), {"-map", "[preview]", "-c:v", "rawvideo", "-pix_fmt", "rgb24", "-f", "rawvideo", "pipe:1"});
  if (command.recording_descriptor)
    // NUT marks where each picture ends, so the reader tells the idle
    // branch's small pictures from the recording's; each packet goes out as
    // it is made.
    args.insert(args.end(), {"-map", "[rec]", "-c:v", "rawvideo", "-pix_fmt", "yuv420p", "-fps_mode", "passthrough",
                             "-flush_packets", "1", "-f", "nut", fmt::format("pipe:{}", *command.recording_descriptor)});
  return args;
}

}  // namespace orvex
