// The pure parts of a pipeline run: which sources take part, their input
// sizes and positions, the filter graph and the ffmpeg command line.
//
// The programme is composed in 4:2:0: the picture under all others (the
// covering screen, or the black canvas) is converted to yuv420p, every laid
// source to yuva420p, straight from its scale when it has no filters (filters
// and opacity still work on RGBA from end to end: boxblur on 4:2:0 would
// check its radius against the half-size colour planes), and each overlay
// blends in "yuv420" into a picture the last conversion made, so it copies no
// canvas; the encoder and "[rec]" take the result as it is. A screen is read
// as "bgr24", which swscale turns into 4:2:0 the quick way.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/capture/capture_frame.hpp"
#include "media/ffmpeg/graph_commands.hpp"
#include "state/model.hpp"

namespace orvex {

struct InputSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const InputSize&) const = default;
};

// canvas x fraction as a 32-bit float, rounded half away from zero and
// saturated to unsigned 32 bits; below 3 it becomes 2, then it is made even.
std::uint32_t input_extent(std::uint32_t canvas, float fraction);
InputSize input_size(std::uint32_t canvas_width, std::uint32_t canvas_height, const Transform& transform);
// canvas x fraction, rounded and saturated to signed 32 bits (NaN gives 0).
std::int32_t canvas_position(std::uint32_t canvas, float fraction);

// Screens, windows, games, cameras and browser pages reach ffmpeg over a feeder.
bool is_capture_kind(SourceKind kind);
// How the feeder of a capture of `kind` writes its pictures, and so how ffmpeg
// reads them: a screen (a monitor's picture is opaque) as packed B, G, R,
// the grab's own order; the others as RGBA.
FramePixels feed_pixels(SourceKind kind);
// ffmpeg's name of that layout: "bgr24" or "rgba".
const char* raw_pixel_format(FramePixels pixels);

// Visible, on air and not a sound input, in list order.
std::vector<const SceneSource*> select_sources(const std::vector<SceneSource>& sources);

// `selected` without the sources that a later one hides entirely: a screen
// capture that `fed` says has a feed (a monitor's picture is opaque), at full
// opacity and without a chroma key, whose rectangle holds all of the hidden
// source's part of the canvas. Nothing of a hidden source would show, so it
// is neither fed nor composed. A source wholly off the canvas is kept.
std::vector<const SceneSource*> without_hidden(const std::vector<const SceneSource*>& selected,
                                               const std::function<bool(const SceneSource&)>& fed,
                                               std::uint32_t canvas_width, std::uint32_t canvas_height);

struct PipelineInput {
  enum class Kind { capture, image };
  Kind kind = Kind::capture;
  const SceneSource* source = nullptr;
  int descriptor = 0;          // capture: ffmpeg's descriptor of the feeder's pipe
  std::string image_path;      // image: the text after "-i"
  InputSize size;              // capture: the size its feeder writes; image: the size it is scaled to
};

// The inputs of a run, numbered by position: captures with a feeder pipe,
// and images with a checked file in `image_files` (by source id, the text
// after "-i"; image/image_check.hpp makes them).
std::vector<PipelineInput> build_input_list(const std::vector<const SceneSource*>& selected,
                                            const std::map<std::string, int>& feeder_pipes,
                                            const std::map<std::string, std::string>& image_files,
                                            std::uint32_t canvas_width, std::uint32_t canvas_height);

// The text one video filter adds to the chain of a source of `size`, its
// values brought into the ranges ffmpeg accepts (a blur radius at most half
// the smaller side); nothing, with a warning, for a chroma-key colour that
// is not 6 or 8 hexadecimal digits or a value that is not a finite number.
std::optional<std::string> video_filter_text(const FilterKind& kind, InputSize size, std::string* warning);

// Where input k of a run was laid, and by which filters its placement can
// change while ffmpeg runs: "overlay@o<k>" takes x and y, "scale@s<k>" w and h.
struct InputPlacement {
  std::string source_id;
  bool overlaid = false;   // laid by its own overlay (not the picture under all others)
  bool resizable = false;  // no filter after its scaling depends on its size
  std::int32_t x = 0, y = 0;
  InputSize size;
  float opacity = 1.0f;
};

struct FilterGraph {
  std::string text;
  std::vector<std::string> warnings;
  std::vector<InputPlacement> placements;  // one per input, in input order
};

// The composed programme as a recording receives it: scaled to the
// recording's size, at its rate, as yuv420p. A shut branch (the idle one of
// a run that no recording takes yet) carries a 2 x 2 corner of each picture
// ("crop@rc" 2 x 2, "scale@rs" 2 x 2), which keeps its timestamps up with
// the other outputs at almost no cost; recording_branch_commands open it
// while ffmpeg runs.
struct RecordingBranch {
  std::uint32_t width = 2;
  std::uint32_t height = 2;
  std::uint32_t fps = 1;
  bool open = true;
};

// The commands that take a running graph's recording branch to `to` (open
// at its size, or shut) on a canvas of canvas_width x canvas_height.
std::vector<GraphCommand> recording_branch_commands(const RecordingBranch& to, std::uint32_t canvas_width,
                                                    std::uint32_t canvas_height);

// The preview's pictures a second.
inline constexpr std::uint8_t kPreviewFps = 15;
// How the composed picture is brought down to the preview's 480 x 270: each
// preview pixel the mean of the canvas pixels it covers, about a third of
// the cost of ffmpeg's default bicubic filter at 1080p; the preview's
// pictures are only ever shown on the page.
inline constexpr std::string_view kPreviewScaleFlags = "area";

// Which of the composed picture's outputs a run has: "[program]" (the
// picture that is encoded, or discarded with nothing live), "[preview]"
// (480 x 270 RGB at 15 a second, only while someone looks at it) and
// "[rec]". A graph with none of them gives "[program]".
struct GraphOutputs {
  bool programme = true;
  bool preview = true;
  std::optional<RecordingBranch> recording;
};

// A `command_filter` (the zmq filter of a run's command link) is put on the
// composed picture, where every picture passes.
FilterGraph build_filter_graph(const std::vector<PipelineInput>& inputs, std::uint32_t canvas_width,
                               std::uint32_t canvas_height, std::uint8_t fps, const GraphOutputs& outputs,
                               const std::string& command_filter = {});
// The graph with all three outputs when `recording` is given, else with
// "[program]" and "[preview]".
FilterGraph build_filter_graph(const std::vector<PipelineInput>& inputs, std::uint32_t canvas_width,
                               std::uint32_t canvas_height, std::uint8_t fps,
                               const std::optional<RecordingBranch>& recording = std::nullopt,
                               const std::string& command_filter = {});

// The rate the composition runs at: the output rate while the programme or a
// recording is made; for the preview alone its own 15 a second (or the output
// rate when lower), so that no picture is carried and composed only to be
// dropped by the preview's rate step.
std::uint8_t composition_fps(std::uint8_t output_fps, const GraphOutputs& outputs);

// The rate a capture input is declared at, and so written at by its feeder:
// the output rate (ffmpeg refuses a raw input at 0 frames per second).
std::uint32_t capture_input_fps(std::uint32_t output_fps);

// The encoder's arguments, with a keyframe every 2 s (a group of 2 x fps
// pictures); a keyframe forced between them starts a group as well.
std::vector<std::string> video_encoder_args(const std::string& codec, std::uint32_t video_bitrate, std::uint32_t fps);

// The live programme's first current picture. ffmpeg reads a capture's
// first picture as it opens the input, which the feeder wrote before ffmpeg
// had even started, and then opens everything else (the sound device, the
// graph, the encoder: up to seconds on a busy machine) while the input's
// reader holds the next ones: one in its queue of one (the capture inputs'
// `-thread_queue_size`), one it waits to put there, one in the full pipe.
// All of them show the source as it was while ffmpeg started. The feeder
// can write the next only once ffmpeg takes pictures in, and that one is
// made a keyframe, so that the publish can put the programme on air there.
inline constexpr std::uint32_t kFirstCurrentPicture = 4;

// The programme's sound source among a scene's sources: the first visible
// audio input, with its settings.
std::optional<AudioSettings> programme_sound_of(const std::vector<SceneSource>& sources);
// Whether two sounds are read from the same input (the same device, or none).
bool same_sound_input(const std::optional<AudioSettings>& a, const std::optional<AudioSettings>& b);

// Generated silence, read in real time.
std::vector<std::string> silent_sound_input_args();
using SoundDeviceArgs = std::vector<std::string> (*)(const std::string& device_id);
// The device of `stream_audio` through `device_args`, or silence when there is
// no device (a muted device stays open: its chain silences it).
std::vector<std::string> sound_input_args(const std::optional<AudioSettings>& stream_audio,
                                          SoundDeviceArgs device_args);

struct PipelineCommand {
  const std::vector<PipelineInput>* inputs = nullptr;
  // The rate the inputs are declared at (composition_fps) and the output's.
  std::uint8_t output_fps = 0;
  // The graph's outputs to map: "[program]" with the programme's sound, and
  // "[preview]" to standard output.
  bool programme = true;
  bool preview = true;
  std::vector<std::string> sound_input;
  // The chain that shapes the sound input (audio::sound_chain_text), if any.
  std::string sound_chain;
  std::string filter_graph;
  bool live = false;
  std::string codec;
  std::uint32_t video_bitrate = 0;
  // Live: ffmpeg's descriptor of the pipe through which the programme goes,
  // encoded, as NUT to the stream's carrier (which holds the connection to
  // the ingest).
  int programme_descriptor = -1;
  // ffmpeg's descriptor of the pipe through which the "[rec]" output goes as
  // raw yuv420p pictures in NUT, one a packet, if anywhere.
  // A command without the programme maps no sound: sound_input and
  // sound_chain are left out.
  std::optional<int> recording_descriptor;
};

std::vector<std::string> build_ffmpeg_args(const PipelineCommand& command);

}  // namespace orvex
