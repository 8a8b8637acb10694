#include "media/pipeline/scene_pipeline.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.hpp"
#include "media/ffmpeg_location.hpp"
#include "media/pipeline/ffmpeg_log.hpp"
#include "media/publish_address.hpp"
#include "media/secret_mask.hpp"
#include "platform/pulse/ffmpeg_sound_input.hpp"
#include "base/named_thread.hpp"

namespace orvex {
namespace {

constexpr std::string_view kTarget = kPipelineLogTarget;

std::uint32_t or_if_zero(std::uint32_t v, std::uint32_t fallback) { return v == 0 ? fallback : v; }

}  // namespace

ScenePipeline::ScenePipeline(const OutputSettings& saved, std::string codec)
    : program_(kBareFfmpeg),
      codec_(std::move(codec)),
      frame_counter_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      canvas_width_(or_if_zero(saved.width, 1920)),
      canvas_height_(or_if_zero(saved.height, 1080)),
      fps_(saved.fps == 0 ? std::uint8_t{30} : saved.fps),
      sound_device_args_(&pulse::ffmpeg_sound_input_args) {
  output_.encoder = "libx264";
  output_.width = canvas_width_;
  output_.height = canvas_height_;
  output_.video_bitrate = 6000;
  output_.audio_bitrate = 160;
  output_.fps = fps_;
}

ScenePipeline::~ScenePipeline() {
  stop_ffmpeg_child();
  // A feeder whose ffmpeg never connected would otherwise wait for ever.
  stop_feeders();
}

std::optional<pid_t> ScenePipeline::child_pid() const {
  if (!child_) return std::nullopt;
  return child_->id();
}

Result<void> ScenePipeline::set_sources(std::vector<SceneSource> sources) {
  sources_ = std::move(sources);
  dirty_ = false;
  if (wanted()) return rebuild();
  return success();
}

void ScenePipeline::upsert_source(SceneSource source) {
  auto it = std::find_if(sources_.begin(), sources_.end(), [&](const SceneSource& s) { return s.id == source.id; });
  if (it != sources_.end())
    *it = std::move(source);
  else
    sources_.push_back(std::move(source));
  if (wanted()) dirty_ = true;
}

void ScenePipeline::attach_frame_receiver(const std::string& source_id, FrameReceiver receiver) {
  receivers_[source_id] = std::make_shared<FrameReceiver>(std::move(receiver));
}

void ScenePipeline::set_preview_sources(const std::vector<SceneSource>&) {}

void ScenePipeline::stop_feeders() {
  for (auto& [id, feeder] : feeders_) feeder.stop->store(true);
  feeders_.clear();
}

void ScenePipeline::stop_ffmpeg_child() {
  if (!child_) return;
  platform::sys::ChildProcess child = std::move(*child_);
  child_.reset();
  // Before the end, so that the run's threads take it as asked for.
  if (run_watch_) run_watch_->stopping.store(true);
  (void)child.kill();
  (void)child.wait();
}

Result<void> ScenePipeline::rebuild() {
  if (live_ && live_run_ended()) {
    stream_ended_ = true;
    live_ = false;
    target_.reset();
    stream_stats_.reset();
    if (preview_tx_) preview_only_ = true;
    if (!wanted()) {
      stop_ffmpeg_child();
      stop_feeders();
      return success();
    }
  }
  const std::optional<RtmpTarget> target = target_;
  if (live_ && !target) return success();
  if (!wanted()) return success();

  stop_ffmpeg_child();
  const std::vector<const SceneSource*> selected = select_sources(sources_);
  stop_feeders();

  std::map<std::string, Feeder> feeders;
  for (const SceneSource* source : selected) {
    if (!is_capture_kind(source->kind)) continue;
    auto receiver = receivers_.find(source->id);
    if (receiver == receivers_.end()) continue;
    const InputSize size = input_size(canvas_width_, canvas_height_, source->transform);
    auto listener = platform::sys::LoopbackListener::open();
    if (!listener) {
      log::warn(kTarget, fmt::format("Failed to create pipe for {}: {}", source->id, listener.message()));
      continue;
    }
    const std::uint16_t port = listener->port();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto started = start_detached_thread(
        fmt::format("orvex-pipe-{}", port),
        [listener = std::make_shared<platform::sys::LoopbackListener>(std::move(*listener)), frames = receiver->second, size,
         fps = capture_input_fps(output_.fps), stop] {
          frame_feeder_thread(std::move(*listener), frames, size.width, size.height, fps, stop);
        });
    if (!started) {
      log::warn(kTarget, fmt::format("Failed to create pipe for {}: {}", source->id, started.message()));
      continue;
    }
    if (auto old = feeders.find(source->id); old != feeders.end()) old->second.stop->store(true);
    feeders[source->id] = Feeder{stop, port};
  }

  std::map<std::string, std::uint16_t> ports;
  for (const auto& [id, feeder] : feeders) ports[id] = feeder.port;
  const std::vector<PipelineInput> inputs = build_input_list(selected, ports, canvas_width_, canvas_height_);

  auto watch = std::make_shared<FfmpegRunWatch>();
  watch->live = live_;
  std::optional<platform::sys::LoopbackListener> progress_listener;
  if (live_ && stream_stats_) {
    auto opened = platform::sys::LoopbackListener::open();
    if (opened)
      progress_listener.emplace(std::move(*opened));
    else
      log::warn(kTarget, fmt::format("No progress report for this run: {}", opened.message()));
  }
  std::optional<platform::sys::LoopbackListener> recording_listener;
  std::optional<RecordingBranch> recording_branch;
  if (recording_) {
    auto opened = platform::sys::LoopbackListener::open();
    if (opened) {
      recording_listener.emplace(std::move(*opened));
      recording_branch = RecordingBranch{recording_->width, recording_->height, recording_->fps};
    } else {
      log::warn(kTarget, fmt::format("Failed to create the recording feed: {}", opened.message()));
    }
  }

  FilterGraph graph = build_filter_graph(inputs, canvas_width_, canvas_height_, fps_, recording_branch);
  for (const auto& warning : graph.warnings) log::warn(kTarget, warning);
  log::debug(kTarget, fmt::format("filter_complex: {}", graph.text));

  const std::string secret = target ? publish_secret(*target) : std::string();
  PipelineCommand command;
  command.inputs = &inputs;
  command.output_fps = output_.fps;
  command.sound_input = sound_input_args(stream_audio_, sound_device_args_);
  command.filter_graph = std::move(graph.text);
  command.live = live_;
  command.codec = codec_;
  command.video_bitrate = output_.video_bitrate;
  if (live_) {
    command.publish_address = build_publish_address(*target);
    // ffmpeg would take an address that begins with "-" for one of its options.
    if (!command.publish_address.empty() && command.publish_address.front() == '-') {
      for (auto& [id, feeder] : feeders) feeder.stop->store(true);
      return fail("RTMP URL must start with rtmp:// or rtmps://");
    }
  }
  if (progress_listener) command.progress_port = progress_listener->port();
  if (recording_listener) command.recording_port = recording_listener->port();
  watch->secret = secret;

  // Standard input is /dev/null: ffmpeg must never read the studio's terminal.
  auto child = platform::sys::ChildProcess::start(program_, build_ffmpeg_args(command),
                                        {platform::sys::Stdio::null, platform::sys::Stdio::pipe, platform::sys::Stdio::pipe});
  if (!child) {
    // The feeders of this attempt would never see a connection.
    for (auto& [id, feeder] : feeders) feeder.stop->store(true);
    return fail(fmt::format("failed to spawn ffmpeg: {}", child.message()));
  }

  if (live_)
    log::info(kTarget, fmt::format("FFmpeg pipeline started (codec={}) → {}", codec_, mask_secret(target->url, secret)));
  else
    log::info(kTarget, "FFmpeg preview pipeline started (no stream target)");
  platform::sys::UniqueFd out = child->take_stdout();
  platform::sys::UniqueFd err = child->take_stderr();
  child_.emplace(std::move(*child));
  feeders_ = std::move(feeders);
  run_watch_ = watch;

  auto out_fd = std::make_shared<platform::sys::UniqueFd>(std::move(out));
  auto preview = preview_tx_;
  auto started = start_detached_thread("orvex-preview", [counter = frame_counter_, preview, out_fd] {
    preview_jpeg_thread(counter, preview, kPreviewFrameBytes, std::move(*out_fd));
  });
  if (!started) log::warn(kTarget, fmt::format("Could not start the preview reader: {}", started.message()));
  auto err_fd = std::make_shared<platform::sys::UniqueFd>(std::move(err));
  started = start_detached_thread(
      "orvex-ffmpeg-log", [err_fd, watch] { watched_ffmpeg_log_thread(std::move(*err_fd), watch); });
  if (!started) log::warn(kTarget, fmt::format("Could not start the ffmpeg log reader: {}", started.message()));
  if (progress_listener) {
    auto listener = std::make_shared<platform::sys::LoopbackListener>(std::move(*progress_listener));
    started = start_detached_thread("orvex-progress", [listener, stats = stream_stats_, watch] {
      progress_reader_thread(std::move(*listener), stats, watch);
    });
    if (!started) log::warn(kTarget, fmt::format("Could not start the progress reader: {}", started.message()));
  }
  if (recording_listener) {
    auto listener = std::make_shared<platform::sys::LoopbackListener>(std::move(*recording_listener));
    started = start_detached_thread("orvex-rec-feed", [listener, feed = *recording_, watch] {
      recording_feed_thread(std::move(*listener), feed, watch);
    });
    if (!started) log::warn(kTarget, fmt::format("Could not start the recording feed: {}", started.message()));
  }

  log::info(kTarget, fmt::format("Pipeline rebuilt: {} active sources", inputs.size()));
  return success();
}

Result<void> ScenePipeline::start_stream(RtmpTarget target, const OutputSettings& output,
                                         std::optional<AudioSettings> stream_audio) {
  stream_ended_ = false;
  target_ = std::move(target);
  output_ = output;
  stream_audio_ = std::move(stream_audio);
  canvas_width_ = or_if_zero(output.width, 1);
  canvas_height_ = or_if_zero(output.height, 1);
  fps_ = output.fps == 0 ? std::uint8_t{1} : output.fps;
  live_ = true;
  preview_only_ = false;
  dirty_ = false;
  return rebuild();
}

Result<void> ScenePipeline::stop_stream() {
  stream_ended_ = false;
  live_ = false;
  stop_ffmpeg_child();
  stop_feeders();
  log::info(kTarget, "Pipeline stopped");
  if (preview_tx_) preview_only_ = true;
  if (wanted()) return rebuild();
  return success();
}

Result<void> ScenePipeline::abandon_stream() {
  live_ = false;
  target_.reset();
  stream_stats_.reset();
  stop_ffmpeg_child();
  stop_feeders();
  if (preview_tx_) preview_only_ = true;
  if (wanted()) return rebuild();
  return success();
}

Result<void> ScenePipeline::start_preview(PreviewSender preview) {
  preview_tx_ = std::move(preview);
  if (!live_) {
    preview_only_ = true;
    return rebuild();
  }
  return success();
}

void ScenePipeline::stop_preview() {
  preview_tx_.reset();
  if (preview_only_) {
    preview_only_ = false;
    if (recording_) {
      // The recording still wants the programme; the new run holds no preview sender.
      if (auto rebuilt = rebuild(); !rebuilt)
        log::warn(kTarget, fmt::format("Pipeline restart for the recording failed: {}", rebuilt.message()));
      return;
    }
    stop_ffmpeg_child();
    stop_feeders();
  }
}

Result<void> ScenePipeline::attach_recording(RecordingFeed feed) {
  recording_ = std::move(feed);
  return rebuild();
}

Result<void> ScenePipeline::detach_recording() {
  if (!recording_) return success();
  recording_.reset();
  if (live_ || preview_only_) return rebuild();
  // The recording feed thread holds a sender until its ffmpeg ends.
  stop_ffmpeg_child();
  stop_feeders();
  return success();
}

bool ScenePipeline::live_run_ended() const {
  return child_ && run_watch_ && run_watch_->live && run_watch_->ended.load() && !run_watch_->stopping.load();
}

Result<void> ScenePipeline::apply_output_settings(const OutputSettings& output) {
  canvas_width_ = or_if_zero(output.width, 1);
  canvas_height_ = or_if_zero(output.height, 1);
  fps_ = output.fps == 0 ? std::uint8_t{1} : output.fps;
  output_.width = canvas_width_;
  output_.height = canvas_height_;
  output_.fps = fps_;
  if (wanted()) return rebuild();
  return success();
}

void ScenePipeline::replace_source_audio(const std::string& source_id, const AudioSettings& audio) {
  for (auto& s : sources_)
    if (s.id == source_id) s.audio = audio;
}

void ScenePipeline::replace_source_audio_filters(const std::string& source_id, const AudioFilters& filters) {
  for (auto& s : sources_)
    if (s.id == source_id) s.audio.filters = filters;
}

}  // namespace orvex
