#include "media/media_engine.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/named_thread.hpp"
#include "media/audio/audio_devices.hpp"
#include "media/camera_listing.hpp"
#include "media/encoder_availability.hpp"
#include "media/ffmpeg_location.hpp"
#include "media/pipeline/ffmpeg_log.hpp"
#include "media/publish_address.hpp"
#include "media/recording_encoder.hpp"
#include "media/secret_mask.hpp"
#include "platform/sys/child_process.hpp"
#include "state/source_config.hpp"

namespace orvex {
namespace {

constexpr std::string_view kTarget = kMediaLogTarget;
// How long a recording's start waits for its ffmpeg to write or fail.
constexpr std::chrono::milliseconds kRecordingStartWait{1000};

// The first visible audio input of the active scene.
std::optional<AudioSettings> active_scene_audio(const AppState& state) {
  for (const Scene& scene : state.scenes) {
    if (scene.id != state.active_scene_id) continue;
    for (const SceneSource& source : scene.sources)
      if (source.kind == SourceKind::audio_input && source.visible) return source.audio;
    return std::nullopt;
  }
  return std::nullopt;
}

std::uint64_t whole_seconds_since(std::chrono::steady_clock::time_point then,
                                  std::chrono::steady_clock::time_point now) {
  if (now <= then) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - then).count());
}

}  // namespace

MediaEngine::MediaEngine(AppStateHandle app_state, EngineOptions options)
    : app_state_(std::move(app_state)), options_(std::move(options)) {
  log::info(kTarget, "Initialising MediaEngine");
  const OutputSettings stored = app_state_->read([](const AppState& s) { return s.settings.output; });
  transition_ = app_state_->read([](const AppState& s) { return s.settings.transition; });
  const std::uint32_t width = stored.width == 0 ? 1920 : stored.width;
  const std::uint32_t height = stored.height == 0 ? 1080 : stored.height;
  const std::uint32_t fps = stored.fps == 0 ? 30 : stored.fps;

  capture_backend_ = options_.capture_backend ? options_.capture_backend : make_system_capture_services();
  if (!options_.encoder_available) options_.encoder_available = &encoder_available;
  if (!options_.locate_ffmpeg) options_.locate_ffmpeg = &find_ffmpeg;
  if (!options_.start_recording_thread)
    options_.start_recording_thread = [](std::function<void()> body) {
      return run_blocking("orvex-recording", 0, std::move(body));
    };

  // A listed encoder is not a usable one: each candidate must pass a test encode.
  const std::string codec = detect_live_codec(
      [&](const std::string& candidate) { return options_.encoder_available(std::string(kBareFfmpeg), candidate); });
  log::info(kPipelineLogTarget, fmt::format("ScenePipeline: canvas={}x{}@{} codec={}", width, height, fps, codec));
  pipeline_ = std::make_unique<ScenePipeline>(stored, codec);
  if (!options_.pipeline_program.empty()) pipeline_->set_program(options_.pipeline_program);
  audio_meters_ = std::make_unique<audio::AudioMeters>(options_.audio_layer ? options_.audio_layer
                                                                            : platform::pulse::make_pulse_device_layer());
}

// The pipeline goes first, then the captures that fed it (members in reverse order).
MediaEngine::~MediaEngine() { pipeline_.reset(); }

void MediaEngine::clear_stream_bookkeeping() {
  stream_stats_.reset();
  stream_started_at_.reset();
  stream_target_.reset();
  status_ = StreamStatus{};
}

void MediaEngine::settle_ended_stream() {
  if (!pipeline_->stream_ended_by_itself()) return;
  // Its cause was logged when it ended; from here on it is a stopped stream.
  stop_stream();
}

Result<void> MediaEngine::start_stream(const RtmpTarget& target) {
  settle_ended_stream();
  struct Copy {
    AppSettings settings;
    std::optional<AudioSettings> audio;
  };
  const Copy copy = app_state_->read([](const AppState& s) { return Copy{s.settings, active_scene_audio(s)}; });
  auto stats = std::make_shared<StreamStats>();
  pipeline_->set_stream_stats(stats);
  auto rebuilt = pipeline_->start_stream(target, copy.settings.output, copy.audio);
  if (!rebuilt) {
    // A pipeline left live with a target would start streaming at the next
    // source change, behind the user's back.
    if (auto restored = pipeline_->abandon_stream(); !restored)
      log::warn(kTarget, fmt::format("Pipeline restart after a failed stream start failed: {}", restored.message()));
    // A stream that was running before is not running any more either.
    if (status_.live) clear_stream_bookkeeping();
    return rebuilt;
  }
  stream_started_at_ = std::chrono::steady_clock::now();
  stream_target_ = target;
  stream_stats_ = std::move(stats);
  status_ = StreamStatus{};
  status_.live = true;
  status_.rtmp_url = target.url;
  status_.bitrate_kbps = copy.settings.output.video_bitrate;
  // A url pasted with the key in it must not put the key into the log.
  log::info(kTarget, fmt::format("Stream started → {}", mask_secret(target.url, publish_stream_key(target.stream_key))));
  return success();
}

void MediaEngine::stop_stream() {
  pipeline_->set_stream_stats(nullptr);
  if (auto stopped = pipeline_->stop_stream(); !stopped)
    log::warn(kTarget, fmt::format("Preview-only pipeline restart after stop_stream failed: {}", stopped.message()));
  clear_stream_bookkeeping();
  log::info(kTarget, "Stream stopped");
}

void MediaEngine::restore_captures(const std::vector<SceneSource>& sources) {
  for (const SceneSource& source : sources) {
    switch (source.kind) {
      case SourceKind::browser: {
        if (captures_.browser_capture_runs(source.id)) break;
        if (auto started = start_source_page_capture(source); !started) {
          log::warn(kTarget, fmt::format("Could not restore browser capture for {} ({}): {}", source.name, source.id,
                                         started.message()));
          break;
        }
        log::debug(kTarget, fmt::format("Restored browser capture for {} ({})", source.name, source.id));
        break;
      }
      case SourceKind::screen:
      case SourceKind::window:
      case SourceKind::game:
      case SourceKind::camera: {
        // One that ended by itself (its target went away for good, its
        // worker failed) is started anew; one that cannot start yet keeps
        // trying while the scene is on.
        if (captures_.capture_runs(source.id)) break;
        if (auto failed = start_source_capture(source, /*keep_trying=*/true)) {
          log::warn(kTarget, failed->at_receiver
                                 ? fmt::format("Could not take frame receiver for {} ({}): {}", source.name,
                                               source.id, failed->message)
                                 : fmt::format("Could not restore capture for {} ({}): {}", source.name, source.id,
                                               failed->message));
          break;
        }
        log::debug(kTarget, fmt::format("Restored capture for {} ({})", source.name, source.id));
        break;
      }
      default:
        break;
    }
  }
}

Result<void> MediaEngine::switch_scene(const std::string& scene_id) {
  settle_ended_stream();
  log::info(kTarget, fmt::format("Switching compositor to scene {}", scene_id));
  const std::vector<SceneSource> sources = app_state_->read([&](const AppState& s) {
    for (const Scene& scene : s.scenes)
      if (scene.id == scene_id) return scene.sources;
    return std::vector<SceneSource>{};
  });
  restore_captures(sources);
  hold_captures(sources);
  return pipeline_->set_sources(sources);
}

Result<void> MediaEngine::restart_live_stream(std::string_view reason) {
  if (!status_.live || !stream_target_) return success();
  const RtmpTarget target = *stream_target_;
  log::info(kTarget, fmt::format("Hot-reloading stream to apply updated {}", reason));
  stop_stream();
  return start_stream(target);
}

Result<void> MediaEngine::hot_reload_audio_filters(const std::string& source_id, const AudioFilters& filters) {
  settle_ended_stream();
  pipeline_->replace_source_audio_filters(source_id, filters);
  return restart_live_stream("audio filters");
}

Result<void> MediaEngine::hot_reload_audio_settings(const std::string& source_id, const AudioSettings& settings) {
  settle_ended_stream();
  pipeline_->replace_source_audio(source_id, settings);
  return restart_live_stream("audio settings");
}

Result<PreviewReceiver> MediaEngine::start_preview(const std::string& scene_id) {
  settle_ended_stream();
  auto [sender, receiver] = make_preview_channel();
  // A failed start leaves the preview attached: the scene switch below tries
  // again and reports its own error.
  if (auto started = pipeline_->start_preview(std::move(sender)); !started)
    log::warn(kPipelineLogTarget, fmt::format("Preview-only pipeline start failed: {}", started.message()));
  // A stream that already composes this scene gives the preview as a branch
  // of its running graph: the broadcast's ffmpeg is not restarted for it.
  if (composes_running_stream(scene_id)) return std::move(receiver);
  if (auto switched = switch_scene(scene_id); !switched) return std::move(switched).error();
  return std::move(receiver);
}

bool MediaEngine::composes_running_stream(const std::string& scene_id) const {
  if (!pipeline_->live() || !pipeline_->running() || pipeline_->rebuild_pending()) return false;
  const std::optional<std::vector<SceneSource>> sources =
      app_state_->read([&](const AppState& s) -> std::optional<std::vector<SceneSource>> {
        for (const Scene& scene : s.scenes)
          if (scene.id == scene_id) return scene.sources;
        return std::nullopt;
      });
  return sources && *sources == pipeline_->sources();
}

void MediaEngine::stop_preview() {
  settle_ended_stream();
  pipeline_->stop_preview();
}

Result<std::string> MediaEngine::start_recording() {
  settle_ended_stream();
  if (recording_frames_) return fail("Recording already in progress");
  struct Copy {
    std::optional<AudioSettings> audio;
    OutputSettings output;
    RecordingSettings recording;
  };
  const Copy copy = app_state_->read(
      [](const AppState& s) { return Copy{active_scene_audio(s), s.settings.output, s.settings.recording}; });

  const std::string ffmpeg = options_.locate_ffmpeg();
  auto version = platform::sys::ChildProcess::start(ffmpeg, {"-version"}, {platform::sys::Stdio::null, platform::sys::Stdio::null, platform::sys::Stdio::null});
  bool runs = false;
  if (version) {
    auto status = version->wait();
    runs = status && status->success();
  }
  if (!runs) return fail(fmt::format("Cannot execute ffmpeg at '{}'", ffmpeg));

  const std::string codec = choose_recording_codec(
      copy.output.encoder, [&](const std::string& candidate) { return options_.encoder_available(ffmpeg, candidate); });
  log::info(kEncoderLogTarget, fmt::format("RecordingEncoder: codec={} format={}", codec, copy.recording.format));
  auto stats = std::make_shared<RecordingStats>();
  RecordingEncoder job{copy.output, copy.recording, codec, copy.audio, stats};
  const std::filesystem::path path = recording_output_path(copy.recording);
  auto [sender, receiver] = make_recording_channel();

  // The programme reaches the recording through the pipeline, which is rebuilt
  // with a recording output like for every other change of composition.
  const RecordingGeometry geometry = recording_geometry(copy.output, copy.recording);
  // From here on the name is taken: every failure gives it back and takes
  // the recording off the pipeline again.
  auto abandon = [&](std::string message) -> Result<std::string> {
    (void)pipeline_->detach_recording();
    release_recording_name(path);
    return fail(std::move(message));
  };
  auto attached = pipeline_->attach_recording(RecordingFeed{sender, stats, geometry.width, geometry.height, geometry.fps});
  if (!attached) return abandon(attached.message());

  auto frames = std::make_shared<FrameReceiver>(std::move(receiver));
  auto job_box = std::make_shared<RecordingEncoder>(std::move(job));
  auto watch = std::make_shared<RecordingStartWatch>();
  auto task = options_.start_recording_thread([job_box, frames, path, ffmpeg, watch] {
    (void)std::move(*job_box).run(path, std::move(*frames), ffmpeg, watch);
  });
  if (!task) return abandon(fmt::format("failed to start the recording: {}", task.message()));
  recording_task_ = task->share();
  // An ffmpeg that cannot write the file ends at once: that is the start's
  // answer, not a recording that shows as running while nothing is written.
  if (auto running = watch->wait(kRecordingStartWait, path); !running) {
    sender.reset();
    return abandon(running.message());
  }
  recording_frames_ = std::move(sender);
  recording_stats_ = stats;
  recording_started_at_ = std::chrono::steady_clock::now();
  recording_path_ = path.string();
  log::info(kTarget, fmt::format("Recording started → {}", path.string()));
  return path.string();
}

void MediaEngine::stop_recording() {
  settle_ended_stream();
  // The pipeline lets go of its sender first, so that the channel closes with ours.
  if (auto detached = pipeline_->detach_recording(); !detached)
    log::warn(kTarget, fmt::format("Pipeline restart after the recording failed: {}", detached.message()));
  clear_recording_bookkeeping();
  log::info(kTarget, "Recording stopped");
}

void MediaEngine::clear_recording_bookkeeping() {
  recording_frames_.reset();
  recording_stats_.reset();
  recording_started_at_.reset();
  recording_path_.reset();
}

void MediaEngine::shut_down(std::chrono::milliseconds recording_limit) {
  settle_ended_stream();
  if (recording_frames_) stop_recording();
  pipeline_->stop_ffmpeg_child();
  pipeline_->stop_feeders();
  captures_.end_browser_captures();
  // The recording's ffmpeg finishes its file once its frames end (the task
  // stays known after the stop).
  if (recording_task_ && recording_task_->valid()) (void)recording_task_->wait_for(recording_limit);
}

RecordingStatus MediaEngine::recording_status() const {
  RecordingStatus out;
  out.active = recording_frames_.has_value();
  out.path = recording_path_;
  if (recording_started_at_) out.duration_secs = whole_seconds_since(*recording_started_at_, std::chrono::steady_clock::now());
  if (recording_stats_) {
    out.frames_written = recording_stats_->frames_written.load();
    out.frames_dropped = recording_stats_->frames_dropped.load();
  }
  return out;
}

std::vector<CaptureTargetInfo> MediaEngine::list_screens() const {
  return capture_backend_->list_capture_targets(CaptureTargetKind::display);
}

std::vector<CaptureTargetInfo> MediaEngine::list_windows() const {
  return capture_backend_->list_capture_targets(CaptureTargetKind::window);
}

Result<std::vector<CameraInfo>> MediaEngine::list_cameras() const { return orvex::list_cameras(); }

Result<std::vector<AudioDeviceInfo>> MediaEngine::list_audio_inputs() const {
  return audio::run_listing_on_blocking_thread([] { return audio::enumerate_audio_inputs(); });
}

void MediaEngine::apply_output_settings(const OutputSettings& output) {
  auto rebuilt = pipeline_->apply_output_settings(output);
  if (!rebuilt) log::warn(kPipelineLogTarget, fmt::format("Pipeline rebuild after resize failed: {}", rebuilt.message()));
}

void MediaEngine::set_performance_mode(bool on) {
  performance_mode_ = on;
  log::info(kTarget, fmt::format("Performance mode: {}", on ? "true" : "false"));
}

std::pair<CaptureReadiness, CaptureReadiness> MediaEngine::capture_readiness() const {
  return check_capture_readiness(capture_backend_->readiness_sources());
}

SceneSource MediaEngine::at_output_rate(const SceneSource& source) const {
  // A capture grabs at its config's "fps"; without one, at the output rate,
  // so that a 60 frames a second programme gets 60 new pictures a second.
  SceneSource started = source;
  const std::uint32_t fps = app_state_->read([](const AppState& s) { return std::uint32_t{s.settings.output.fps}; });
  if (fps == 0 || (started.config.is_object() && started.config.contains("fps"))) return started;
  if (!started.config.is_object()) started.config = JsonValue::object();
  started.config["fps"] = fps;
  return started;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> MediaEngine::requested_capture_size() const {
  return app_state_->read([](const AppState& s) -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
    if (s.settings.output.width == 0 || s.settings.output.height == 0) return std::nullopt;
    return std::make_pair(s.settings.output.width, s.settings.output.height);
  });
}

FrameCounter MediaEngine::frame_counter() const { return pipeline_->frame_counter(); }

PipelineInfo MediaEngine::pipeline_info() const {
  PipelineInfo info;
  info.demand = pipeline_->demand();
  info.child_pid = pipeline_->child_pid();
  info.codec = pipeline_->codec();
  info.canvas_width = pipeline_->canvas_width();
  info.canvas_height = pipeline_->canvas_height();
  info.fps = pipeline_->fps();
  info.sources = pipeline_->sources();
  info.frame_receiver_ids = pipeline_->frame_receiver_ids();
  info.rebuilds = pipeline_->rebuild_count();
  info.rebuild_pending = pipeline_->rebuild_pending();
  return info;
}

void MediaEngine::start_meter(const std::string& key, const std::optional<std::string>& device) const {
  audio_meters_->start(key, device);
}

void MediaEngine::visit_meters(const std::function<void(const std::string& key, audio::AudioLevels& levels)>& fn) const {
  audio_meters_->visit(fn);
}

StreamStatus MediaEngine::stream_status(const StatusClock& clock) const {
  if (status_.live && pipeline_->stream_ended_by_itself()) {
    // The live ffmpeg is gone: not live, whatever the bookkeeping still holds
    // until the next exclusive operation settles it.
    StreamStatus ended;
    return read_stream_status(ended, std::nullopt, stream_stats_.get(), clock);
  }
  return read_stream_status(status_, stream_started_at_, stream_stats_.get(), clock);
}

}  // namespace orvex
