#include "media/engine/media_engine.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include "base/log.hpp"
#include "base/named_thread.hpp"
#include "base/os_error.hpp"
#include "media/audio/audio_devices.hpp"
#include "media/capture/camera_listing.hpp"
#include "media/ffmpeg/encoder_availability.hpp"
#include "media/ffmpeg/ffmpeg_location.hpp"
#include "media/ffmpeg/ffmpeg_log.hpp"
#include "media/recording/recording_encoder.hpp"
#include "media/publish/stream_carrier.hpp"
#include "platform/sys/child_process.hpp"
#include "state/source_config.hpp"

namespace orvex {
namespace {

constexpr std::string_view kTarget = kMediaLogTarget;
// How long a recording's start waits for its file's first picture (it comes
// well before; the rest is room for a busy machine).
constexpr std::chrono::milliseconds kRecordingStartWait{20000};
// How long a recording's start with nothing composed waits for the first
// pictures of the captures it starts: a screen's first grab takes seconds on
// a busy machine; a capture that cannot start yet (its window is not open)
// holds the start by as long, well within the wait for the file.
constexpr std::chrono::milliseconds kFirstPicturesWait{10000};
// How long a stream's start waits, from its first picture (the publish opens
// only then), for the ingest to accept the publish: past the carrier's own
// bound, which answers first with why it did not.
constexpr std::chrono::milliseconds kStreamStartWait =
    std::chrono::duration_cast<std::chrono::milliseconds>(StreamCarrier::kAcceptLimit) + std::chrono::seconds(2);

// The first visible audio input of the active scene.
std::optional<AudioSettings> active_scene_audio(const AppState& state) {
  for (const Scene& scene : state.scenes) {
    if (scene.id != state.active_scene_id) continue;
    return programme_sound_of(scene.sources);
  }
  return std::nullopt;
}

// The folder can take the file: its name was reserved, or making it tells why not.
Result<void> check_recording_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(path, ec)) return success();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ::close(fd);
    return success();
  }
  return fail(fmt::format("Cannot write the recording file '{}': {}", path.string(), os_error_text(errno)));
}

// Image and page sources, moves without a rebuild and the recording's sound
// commands all live in private folders: without one, a start is refused
// rather than made with sources silently left out.
std::string refused_without_folder(std::string_view what, const Result<void>& why) {
  return fmt::format("{} refused: {} (image and page sources need a private folder)", what, why.message());
}

void log_canvas(std::uint32_t width, std::uint32_t height, std::uint32_t fps, const std::string& codec) {
  log::info(kPipelineLogTarget, "ScenePipeline: canvas={}x{}@{} codec={}", width, height, fps, codec);
}

std::uint64_t whole_seconds_since(std::chrono::steady_clock::time_point then,
                                  std::chrono::steady_clock::time_point now) {
  if (now <= then) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - then).count());
}

}  // namespace

std::optional<std::string> on_air_note(bool change_waiting, std::chrono::milliseconds behind) {
  if (change_waiting) return std::string("Waiting to go on air: the machine is busy");
  if (behind >= std::chrono::seconds(5))
    return fmt::format("Behind real time by {:.1f} s", static_cast<double>(behind.count()) / 1000.0);
  return std::nullopt;
}

MediaEngine::MediaEngine(AppStateHandle app_state, EngineOptions options)
    : app_state_(std::move(app_state)), options_(std::move(options)) {
  log::info(kTarget, "Initialising MediaEngine");
  const OutputSettings stored = app_state_->read([](const AppState& s) { return s.settings.output; });
  transition_ = app_state_->read([](const AppState& s) { return s.settings.transition; });

  capture_backend_ = options_.capture_backend ? options_.capture_backend : make_system_capture_services();
  if (!options_.encoder_available) options_.encoder_available = &encoder_available;
  if (!options_.locate_ffmpeg) options_.locate_ffmpeg = &find_ffmpeg;
  if (!options_.start_recording_thread)
    options_.start_recording_thread = [](std::function<void()> body) {
      return run_blocking("orvex-recording", 0, std::move(body));
    };

  recording_preflight_ = std::make_unique<RecordingPreflight>(options_.locate_ffmpeg, options_.encoder_available);
  // A listed encoder is not a usable one: each candidate must pass a test
  // encode, which takes long enough to be kept off the start-up's way.
  live_codec_ = std::make_unique<LiveCodecChoice>(
      [this](const std::string& candidate) { return options_.encoder_available(std::string(kBareFfmpeg), candidate); },
      // The canvas as the settings stand when the choice is made (they may
      // have changed since the start).
      [state = app_state_](const std::string& codec) {
        const OutputSettings now = state->read([](const AppState& s) { return s.settings.output; });
        log_canvas(now.width == 0 ? 1920 : now.width, now.height == 0 ? 1080 : now.height, now.fps == 0 ? 30 : now.fps,
                   codec);
      });
  // The software encoder until the choice is made; a stream never starts before it.
  pipeline_ = std::make_unique<ScenePipeline>(stored, "libx264");
  if (!options_.pipeline_program.empty()) pipeline_->set_program(options_.pipeline_program);
  // Each run holds the captures of what it draws (a covering screen moved
  // away rebuilds the run, whose start resumes the capture it uncovers).
  pipeline_->on_run_start([this] { hold_captures_also(pipeline_->sources()); });
  audio_layer_ = options_.audio_layer ? options_.audio_layer : platform::pulse::make_pulse_device_layer();
  audio_meters_ = std::make_unique<audio::AudioMeters>(audio_layer_);
}

// The pipeline goes first, then the captures that fed it (members in reverse order).
MediaEngine::~MediaEngine() { pipeline_.reset(); }

void MediaEngine::clear_stream_bookkeeping() {
  stream_stats_.reset();
  stream_started_at_.reset();
  stream_target_.reset();
  status_ = StreamStatus{};
  remember_stream_state();
}

void MediaEngine::settle_ended_stream() {
  if (!pipeline_->stream_ended_by_itself()) return;
  // Its details were logged when it ended; from here on it is a stopped stream.
  const bool was_live = status_.live;
  StreamEnd end = pipeline_->stream_end();
  stop_stream();
  if (!was_live) return;
  log::warn(kTarget, "{}", end.message);
  untold_end_ = std::move(end);
}

std::optional<StreamEnd> MediaEngine::take_stream_end() {
  settle_ended_stream();
  return std::exchange(untold_end_, std::nullopt);
}

bool MediaEngine::stream_ended_by_itself() const {
  return untold_end_.has_value() || (status_.live && pipeline_->stream_ended_by_itself());
}

void MediaEngine::compose_stored_programme(std::optional<std::chrono::steady_clock::time_point> first_pictures_by) {
  if (composed_scene_) return;
  const std::string active = app_state_->read([](const AppState& s) { return s.active_scene_id; });
  if (auto composed = compose_scene(active, first_pictures_by); !composed)
    log::warn(kTarget, "Could not compose scene {}: {}", active, composed.message());
}

Result<void> MediaEngine::start_stream(const PublishTarget& target) {
  settle_ended_stream();
  struct Copy {
    AppSettings settings;
    std::optional<AudioSettings> audio;
  };
  const Copy copy = app_state_->read([](const AppState& s) { return Copy{s.settings, active_scene_audio(s)}; });
  if (status_.live && pipeline_->live()) {
    // Another target while live: the running broadcast goes on until the
    // new ingest has taken the publish, and on as it was if it does not.
    if (auto moved = pipeline_->change_target(target, copy.settings.output, copy.audio, kStreamStartWait); !moved)
      return moved;
    stream_target_ = target.saved();
    status_.rtmp_url = target.shown_url();
    status_.bitrate_kbps = copy.settings.output.video_bitrate;
    remember_stream_state();
    log::info(kTarget, "Stream moved → {}", target.shown_url());
    return success();
  }
  if (auto folders = check_private_folders(); !folders) return fail(refused_without_folder("Go Live", folders));
  pipeline_->set_codec(live_codec_->get());
  compose_stored_programme();
  auto stats = std::make_shared<StreamStats>();
  pipeline_->set_stream_stats(stats);
  auto rebuilt = pipeline_->start_stream(target, copy.settings.output, copy.audio);
  // The stream's canvas, from the settings it runs with.
  if (rebuilt) log_canvas(pipeline_->canvas_width(), pipeline_->canvas_height(), pipeline_->fps(), pipeline_->codec());
  // Answered once the ingest accepted the publish, or with why it did not.
  if (rebuilt) rebuilt = pipeline_->wait_until_on_air(kStreamStartWait);
  if (!rebuilt) {
    // A pipeline left live with a target would start streaming at the next
    // source change, behind the user's back.
    if (auto restored = pipeline_->abandon_stream(); !restored)
      log::warn(kTarget, "Pipeline restart after a failed stream start failed: {}", restored.message());
    // A stream that was running before is not running any more either.
    if (status_.live) clear_stream_bookkeeping();
    return rebuilt;
  }
  stream_started_at_ = std::chrono::steady_clock::now();
  // The page hears of this start; an earlier stream's end is over with.
  untold_end_.reset();
  stream_target_ = target.saved();
  stream_stats_ = std::move(stats);
  status_ = StreamStatus{};
  status_.live = true;
  // A url pasted with the key in it must not put the key into an answer or the log.
  status_.rtmp_url = target.shown_url();
  status_.bitrate_kbps = copy.settings.output.video_bitrate;
  remember_stream_state();
  log::info(kTarget, "Stream started → {}", target.shown_url());
  return success();
}

void MediaEngine::stop_stream() {
  untold_end_.reset();
  pipeline_->set_stream_stats(nullptr);
  if (auto stopped = pipeline_->stop_stream(); !stopped)
    log::warn(kTarget, "Preview-only pipeline restart after stop_stream failed: {}", stopped.message());
  clear_stream_bookkeeping();
  log::info(kTarget, "Stream stopped");
}

void MediaEngine::restore_captures(const std::vector<SceneSource>& sources,
                                   std::optional<std::chrono::steady_clock::time_point> first_pictures_by) {
  for (const SceneSource& source : sources) {
    switch (source.kind) {
      case SourceKind::browser: {
        if (captures_.browser_capture_runs(source.id)) break;
        if (auto started = start_source_page_capture(source); !started) {
          log::warn(kTarget, "Could not restore browser capture for {} ({}): {}", source.name, source.id,
                    started.message());
          break;
        }
        log::debug(kTarget, "Restored browser capture for {} ({})", source.name, source.id);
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
        if (auto failed = start_source_capture(source, /*keep_trying=*/true, first_pictures_by)) {
          if (failed->at_receiver) {
            log::warn(kTarget, "Could not take frame receiver for {} ({}): {}", source.name, source.id,
                      failed->message);
          } else {
            log::warn(kTarget, "Could not restore capture for {} ({}): {}", source.name, source.id, failed->message);
          }
          break;
        }
        log::debug(kTarget, "Restored capture for {} ({})", source.name, source.id);
        break;
      }
      default:
        break;
    }
  }
}

Result<void> MediaEngine::switch_scene(const std::string& scene_id) {
  settle_ended_stream();
  log::info(kTarget, "Switching compositor to scene {}", scene_id);
  return compose_scene(scene_id);
}

Result<void> MediaEngine::compose_scene(const std::string& scene_id,
                                        std::optional<std::chrono::steady_clock::time_point> first_pictures_by) {
  const std::vector<SceneSource> sources = app_state_->read([&](const AppState& s) {
    for (const Scene& scene : s.scenes)
      if (scene.id == scene_id) return scene.sources;
    return std::vector<SceneSource>{};
  });
  // The new programme's screens and cameras must deliver pictures, or the
  // switch would show their places empty.
  restore_captures(sources, first_pictures_by);
  hold_captures_also(sources);
  composed_scene_ = scene_id;
  auto switched = held_after(pipeline_->set_sources(sources));
  // The new programme's sound: the composition was rebuilt with it, a
  // recording takes it now.
  if (recording_sound_) recording_sound_->apply(programme_sound());
  return switched;
}

std::optional<AudioSettings> MediaEngine::programme_sound() const {
  if (!pipeline_->sources().empty()) return programme_sound_of(pipeline_->sources());
  return app_state_->read([](const AppState& s) { return active_scene_audio(s); });
}

Result<void> MediaEngine::refresh_programme_sound() {
  if (recording_sound_) recording_sound_->apply(programme_sound());
  return pipeline_->apply_sound();
}

void MediaEngine::follow_meter(const std::string& source_id, const AudioSettings& audio) const {
  const std::optional<std::string> metered = audio_meters_->device_of(source_id);
  const std::string wanted = audio.device_id.value_or(std::string());
  // A meter on another device than the stored one measures the wrong sound.
  if (!metered || (!wanted.empty() && *metered != wanted)) audio_meters_->start(source_id, audio.device_id);
  audio_meters_->set_muted(source_id, audio.mute);
}

Result<void> MediaEngine::hot_reload_audio_filters(const std::string& source_id, const AudioFilters& filters) {
  settle_ended_stream();
  pipeline_->replace_source_audio_filters(source_id, filters);
  return refresh_programme_sound();
}

Result<void> MediaEngine::hot_reload_audio_settings(const std::string& source_id, const AudioSettings& settings) {
  settle_ended_stream();
  pipeline_->replace_source_audio(source_id, settings);
  const bool is_audio_input = app_state_->read([&](const AppState& s) {
    for (const Scene& scene : s.scenes)
      for (const SceneSource& source : scene.sources)
        if (source.id == source_id) return source.kind == SourceKind::audio_input;
    return false;
  });
  if (is_audio_input) follow_meter(source_id, settings);
  return refresh_programme_sound();
}

Result<PreviewReceiver> MediaEngine::start_preview(const std::string& scene_id) {
  settle_ended_stream();
  if (auto folders = check_private_folders(); !folders) return fail(refused_without_folder("The preview", folders));
  auto [sender, receiver] = make_preview_channel();
  // A stream that already composes this scene gives the preview as a branch
  // of its running graph: the broadcast's ffmpeg is not restarted for it.
  if (composes_running_stream(scene_id)) {
    if (auto started = pipeline_->start_preview(std::move(sender)); !started)
      log::warn(kPipelineLogTarget, "Preview-only pipeline start failed: {}", started.message());
    return std::move(receiver);
  }
  // Otherwise the scene's one composition below carries the preview's
  // branch: a run started for the preview first, with the sources composed
  // before, would only be replaced by it.
  pipeline_->attach_preview(std::move(sender));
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

Result<std::string> MediaEngine::start_recording(std::chrono::steady_clock::time_point press) {
  settle_ended_stream();
  settle_ended_recording();
  if (recording_frames_) return fail("Recording already in progress");
  if (auto folders = check_private_folders(); !folders) return fail(refused_without_folder("REC", folders));
  // The file's timeline begins with the press.
  struct Copy {
    OutputSettings output;
    RecordingSettings recording;
  };
  const Copy copy = app_state_->read([](const AppState& s) { return Copy{s.settings.output, s.settings.recording}; });

  auto preflight = recording_preflight_->check(copy.output.encoder);
  if (!preflight) return std::move(preflight).error();
  const std::string ffmpeg = preflight->ffmpeg;
  const std::string codec = preflight->codec;
  log::info(kEncoderLogTarget, "RecordingEncoder: codec={} format={}", codec, copy.recording.format);
  const std::filesystem::path path = recording_output_path(copy.recording);
  // A folder that cannot take the file is the start's answer, before any ffmpeg runs.
  if (auto writable = check_recording_file(path); !writable) return std::move(writable).error();
  // Nothing composed yet: the recording shows the stored programme scene,
  // whose captures start here. Their first pictures are waited for (the
  // answer waits for the file's first picture anyway), so that the file
  // begins with them rather than with the placeholders of a capture that
  // has not grabbed yet (its first grab takes seconds on a busy machine).
  compose_stored_programme(std::chrono::steady_clock::now() + kFirstPicturesWait);

  if (!command_sockets_) {
    auto made = PrivateFolder::make("orvex-sound-");
    if (made)
      command_sockets_.emplace(std::move(*made));
    else
      log::warn(kTarget, "The recording's sound takes no commands: {}", made.message());
  }
  const std::string socket =
      command_sockets_ ? (command_sockets_->path() / fmt::format("recording-{}", ++recordings_)).string() : std::string();
  auto stats = std::make_shared<RecordingStats>();
  auto control = std::make_shared<RecordingControl>(press);
  control->set_end_hook(recording_end_hook_);
  auto sound = std::make_shared<RecordingSound>(audio_layer_, programme_sound(), socket);
  RecordingEncoder job{copy.output, copy.recording, codec, stats, control, sound, socket};
  auto [sender, receiver] = make_recording_channel();

  // The programme reaches the recording through the pipeline.
  const RecordingGeometry geometry = recording_geometry(copy.output, copy.recording);
  // From here on the name is taken: every failure gives it back and takes
  // the recording off the pipeline again.
  auto abandon = [&](std::string message) -> Result<std::string> {
    control->abandon();
    (void)pipeline_->detach_recording();
    release_recording_name(path);
    log::warn(kTarget, "Recording not started: {}", message);
    return fail(std::move(message));
  };
  // The recording's ffmpeg starts first, so that it gets ready while the
  // composition opens its recording output (or starts again with it).
  auto frames = std::make_shared<FrameReceiver>(std::move(receiver));
  auto job_box = std::make_shared<RecordingEncoder>(std::move(job));
  auto watch = std::make_shared<RecordingStartWatch>();
  auto task = options_.start_recording_thread([job_box, frames, path, ffmpeg, watch] {
    (void)std::move(*job_box).run(path, std::move(*frames), ffmpeg, watch);
  });
  if (!task) return abandon(fmt::format("failed to start the recording: {}", task.message()));
  recording_task_ = task->share();
  auto attached = pipeline_->attach_recording(RecordingFeed{sender, stats, geometry.width, geometry.height, geometry.fps});
  if (!attached) {
    sender.reset();
    return abandon(attached.message());
  }
  // The answer comes with the file's first picture; an ffmpeg that cannot
  // write the file ends before, and that is the start's answer.
  if (auto running = watch->wait(kRecordingStartWait, path); !running) {
    sender.reset();
    return abandon(running.message());
  }
  recording_frames_ = std::move(sender);
  {
    std::lock_guard told(recording_control_mutex_);
    recording_control_ = control;
    recording_stats_ = stats;
    recording_path_ = path.string();
  }
  recording_sound_ = sound;
  log::info(kTarget, "Recording started → {} ({} ms after the press)", path.string(),
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - press).count());
  return path.string();
}

void MediaEngine::begin_recording_preflight() const {
  recording_preflight_->warm(app_state_->read([](const AppState& s) { return s.settings.output.encoder; }));
}

void MediaEngine::cut_recording(std::chrono::steady_clock::time_point press) const {
  std::shared_ptr<RecordingControl> control;
  {
    std::lock_guard told(recording_control_mutex_);
    control = recording_control_;
  }
  // A stop asked before is kept: the first press counts.
  if (control) control->request_stop(press);
}

void MediaEngine::stop_recording(std::chrono::steady_clock::time_point press) {
  settle_ended_stream();
  // The file lasts until the press, whatever the pipeline sent since.
  if (recording_control_) recording_control_->request_stop(press);
  // The pipeline lets go of its sender first, so that the channel closes with ours.
  if (auto detached = pipeline_->detach_recording(); !detached)
    log::warn(kTarget, "Pipeline restart after the recording failed: {}", detached.message());
  clear_recording_bookkeeping();
  log::info(kTarget, "Recording stopped");
}

bool MediaEngine::settle_ended_recording() {
  if (!recording_control_ || !recording_control_->ended_by_itself()) return false;
  log::warn(kTarget, "Recording ended by itself: {}", recording_control_->reason());
  if (auto detached = pipeline_->detach_recording(); !detached)
    log::warn(kTarget, "Pipeline restart after the recording failed: {}", detached.message());
  clear_recording_bookkeeping();
  return true;
}

void MediaEngine::clear_recording_bookkeeping() {
  recording_frames_.reset();
  {
    std::lock_guard told(recording_control_mutex_);
    recording_control_.reset();
    recording_stats_.reset();
    recording_path_.reset();
  }
  recording_sound_.reset();
}

void MediaEngine::shut_down(std::chrono::milliseconds recording_limit) {
  settle_ended_stream();
  settle_ended_recording();
  // The file lasts until now. The pipeline is let go of as a whole: taking
  // the recording away alone would compose the programme again for the
  // preview or the stream, at exit.
  if (recording_control_) recording_control_->request_stop(std::chrono::steady_clock::now());
  pipeline_->shut_down();
  if (recording_frames_) {
    clear_recording_bookkeeping();
    log::info(kTarget, "Recording stopped");
  }
  captures_.end_browser_captures();
  // The recording's ffmpeg finishes its file once its frames end (the task
  // stays known after the stop).
  if (recording_task_ && recording_task_->valid()) (void)recording_task_->wait_for(recording_limit);
}

namespace {

RecordingStatus recording_status_of(const RecordingControl* control, const RecordingStats* stats,
                                    const std::optional<std::string>& path) {
  RecordingStatus out;
  if (!control) return out;
  const std::optional<std::chrono::steady_clock::time_point> cut = control->stop_time();
  // A recording that ended by itself is over from that moment on; one that
  // a stop has cut is over at its press, whether or not the stop's body ran.
  out.active = !cut && !control->ended_by_itself();
  out.path = path;
  out.duration_secs = whole_seconds_since(control->start(), cut.value_or(std::chrono::steady_clock::now()));
  if (stats) {
    out.frames_written = stats->frames_written.load();
    out.frames_dropped = stats->frames_dropped.load();
  }
  return out;
}

}  // namespace

RecordingStatus MediaEngine::recording_status() const {
  return recording_status_of(recording_control_.get(), recording_stats_.get(), recording_path_);
}

RecordingStatus MediaEngine::recording_status_while_held() const {
  std::lock_guard told(recording_control_mutex_);
  return recording_status_of(recording_control_.get(), recording_stats_.get(), recording_path_);
}

std::vector<CaptureTargetInfo> MediaEngine::list_screens() const {
  return capture_backend_->list_capture_targets(CaptureTargetKind::display);
}

std::vector<CaptureTargetInfo> MediaEngine::list_windows() const {
  return capture_backend_->list_capture_targets(CaptureTargetKind::window);
}

std::pair<std::uint32_t, std::uint32_t> MediaEngine::capture_target_size(const std::string& target_id) const {
  return capture_backend_->capture_target_size(target_id);
}

Result<std::vector<CameraInfo>> MediaEngine::list_cameras() const { return orvex::list_cameras(); }

Result<std::vector<AudioDeviceInfo>> MediaEngine::list_audio_inputs() const {
  return audio::run_listing_on_blocking_thread([] { return audio::enumerate_audio_inputs(); });
}

void MediaEngine::apply_output_settings(const OutputSettings& output) {
  auto rebuilt = pipeline_->apply_output_settings(output);
  if (!rebuilt) log::warn(kPipelineLogTarget, "Pipeline rebuild after resize failed: {}", rebuilt.message());
}

void MediaEngine::set_performance_mode(bool on) {
  performance_mode_ = on;
  log::info(kTarget, "Performance mode: {}", on ? "true" : "false");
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
  info.codec = live_codec_->chosen().value_or("");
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

void MediaEngine::start_source_meters() const {
  std::vector<SceneSource> inputs = app_state_->read([](const AppState& s) {
    std::vector<SceneSource> out;
    for (const Scene& scene : s.scenes)
      for (const SceneSource& source : scene.sources)
        if (source.kind == SourceKind::audio_input) out.push_back(source);
    return out;
  });
  for (const SceneSource& source : inputs) {
    audio_meters_->start(source.id, source.audio.device_id);
    audio_meters_->set_muted(source.id, source.audio.mute);
  }
}

std::optional<std::string> MediaEngine::default_audio_input() const {
  auto device = audio_layer_->default_input_device();
  if (!device) return std::nullopt;
  return device->name ? device->name : std::optional<std::string>(device->handle);
}

void MediaEngine::visit_meters(const std::function<void(const std::string& key, audio::AudioLevels& levels)>& fn) const {
  audio_meters_->visit(fn);
}

MediaEngine::ToldStream MediaEngine::stream_state() const {
  ToldStream told;
  told.stats = stream_stats_;
  // The live ffmpeg gone: not live, whatever the bookkeeping still holds
  // until the next exclusive operation settles it.
  if (status_.live && pipeline_->stream_ended_by_itself()) return told;
  told.stored = status_;
  told.started_at = stream_started_at_;
  if (status_.live) told.on_air_note = on_air_note(pipeline_->change_waiting(), pipeline_->behind_real_time());
  return told;
}

StreamStatus MediaEngine::status_of(const ToldStream& told, const StatusClock& clock) {
  StreamStatus status = read_stream_status(told.stored, told.started_at, told.stats.get(), clock);
  if (status.live) status.on_air_note = told.on_air_note;
  return status;
}

void MediaEngine::remember_stream_state() const {
  ToldStream told = stream_state();
  std::lock_guard lock(told_stream_mutex_);
  told_stream_ = std::move(told);
}

StreamStatus MediaEngine::stream_status(const StatusClock& clock) const {
  ToldStream told = stream_state();
  const StreamStatus status = status_of(told, clock);
  std::lock_guard lock(told_stream_mutex_);
  told_stream_ = std::move(told);
  return status;
}

StreamStatus MediaEngine::stream_status_while_held(const StatusClock& clock) const {
  ToldStream told;
  {
    std::lock_guard lock(told_stream_mutex_);
    told = told_stream_;
  }
  return status_of(told, clock);
}

void MediaEngine::retry_change() {
  settle_ended_stream();
  if (!pipeline_->change_due()) return;
  if (auto rebuilt = pipeline_->retry_change(); !rebuilt)
    log::warn(kPipelineLogTarget, "The change is not on air yet ({}); it is tried again", rebuilt.message());
}

}  // namespace orvex
