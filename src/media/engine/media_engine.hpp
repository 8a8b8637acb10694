// The one native object that owns everything that runs live: the scene
// pipeline with its ffmpeg, the running captures by source id, the browser
// captures, the audio meters, the stream's target, start and status, and the
// recording's bookkeeping.
//
// The engine has no lock of its own: its owner keeps it behind a
// reader/writer lock, the exclusive operations under the write lock. Inside an
// operation the AppState is only read, under its own short read lock (engine
// first, then AppState).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "media/audio/audio_meters.hpp"
#include "media/audio/audio_device_info.hpp"
#include "media/capture/camera_info.hpp"
#include "media/capture/capture_readiness.hpp"
#include "media/engine/capture_services.hpp"
#include "media/engine/live_codec_choice.hpp"
#include "media/media_log.hpp"
#include "media/recording/recording_preflight.hpp"
#include "media/pipeline/pipeline_demand.hpp"
#include "media/pipeline/scene_pipeline.hpp"
#include "media/publish/publish_target_rule.hpp"
#include "media/pipeline/preview_channel.hpp"
#include "media/recording/recording_channel.hpp"
#include "media/private_folder.hpp"
#include "media/recording/recording_sound.hpp"
#include "media/engine/source_captures.hpp"
#include "media/publish/stream_end.hpp"
#include "media/publish/stream_status.hpp"
#include "state/record_schema.hpp"
#include "state/model.hpp"
#include "state/app_state_handle.hpp"
#include "state/source_config.hpp"

namespace orvex {

// Where the engine reaches the world; each empty member means the system's own.
struct EngineOptions {
  std::shared_ptr<CaptureServices> capture_backend;
  // Whether `codec` really encodes with the ffmpeg at `ffmpeg` (by default a
  // test encode, asked once per process).
  std::function<bool(const std::string& ffmpeg, const std::string& codec)> encoder_available;
  std::shared_ptr<platform::pulse::AudioDeviceLayer> audio_layer;
  // The ffmpeg of the recordings (by default find_ffmpeg()).
  std::function<std::string()> locate_ffmpeg;
  // Runs a recording's encoder on a thread of its own (by default a new
  // detached "orvex-recording" thread, which the recording's end finishes).
  std::function<Result<std::future<void>>(std::function<void()> body)> start_recording_thread;
  // The program the live pipeline starts (by default "ffmpeg" from the search path).
  std::string pipeline_program;
};

struct RecordingStatus {
  bool active = false;
  std::optional<std::string> path;
  std::uint64_t duration_secs = 0;
  std::uint64_t frames_written = 0;
  std::uint64_t frames_dropped = 0;
  bool operator==(const RecordingStatus&) const = default;
};

}  // namespace orvex

namespace orvex::schema {

template <>
struct RecordTable<RecordingStatus> {
  static constexpr auto value = record<RecordingStatus>(
      "struct RecordingStatus",
      member("active", &RecordingStatus::active),
      member("path", &RecordingStatus::path),
      member("duration_secs", &RecordingStatus::duration_secs),
      member("frames_written", &RecordingStatus::frames_written),
      member("frames_dropped", &RecordingStatus::frames_dropped));
};

}  // namespace orvex::schema

namespace orvex {

// What the live pipeline is doing, as a copy: for diagnostics and tests.
struct PipelineInfo {
  PipelineDemand demand;
  std::optional<pid_t> child_pid;  // present while its ffmpeg runs
  std::string codec;  // the live encoder, empty until it is chosen
  std::uint32_t canvas_width = 0;
  std::uint32_t canvas_height = 0;
  std::uint8_t fps = 0;
  std::vector<SceneSource> sources;  // in composition order
  // The source ids whose frames are attached, in id order.
  std::vector<std::string> frame_receiver_ids;
  std::uint64_t rebuilds = 0;        // ffmpeg runs started since the engine was made
  bool rebuild_pending = false;      // a change waits for the next rebuild
  bool running() const { return child_pid.has_value(); }
};

// The live status's note: "Waiting to go on air: the machine is busy" while
// a change waits to be tried again; else, once the stream trails real time
// by 5 s or more, "Behind real time by <seconds to a tenth> s"; else none.
std::optional<std::string> on_air_note(bool change_waiting, std::chrono::milliseconds behind);

// A web page source is refused at a width or height of 0, which would give
// no picture at all: "A web page source needs a width and a height of at
// least 1 (not <w>x<h>)".
Result<void> check_page_source_size(const BrowserSourceConfig& config);

// The engine's surface is its operations: the pipeline, the captures and the
// meters are reached only through them. Each exclusive operation first
// settles a stream whose ffmpeg ended by itself, so that no operation works
// on a stream that is no longer there.
class MediaEngine {
 public:
  // Reads the canvas and the transition from the state. The live encoder is
  // chosen later (its test encodes take time): from
  // begin_live_codec_choice(), else at the first stream. Never fails.
  explicit MediaEngine(AppStateHandle app_state, EngineOptions options = {});
  // Ends the pipeline's ffmpeg and stops the captures.
  ~MediaEngine();
  MediaEngine(const MediaEngine&) = delete;
  MediaEngine& operator=(const MediaEngine&) = delete;

  // Exclusive operations (under the engine's write lock).
  // Answers once the ingest has taken the first frames (or after 5 s of a
  // slow ingest), or with the cause when the publish or the composition
  // ends first (key masked).
  Result<void> start_stream(const PublishTarget& target);
  // A stream that ended by itself (its composition's ffmpeg or its publish)
  // is left as a stop would leave it, its end logged in its one sentence; the
  // end once for each such end, also when another operation settled it
  // before (for the one "stream:stopped").
  std::optional<StreamEnd> take_stream_end();
  void stop_stream();
  Result<void> switch_scene(const std::string& scene_id);
  Result<void> hot_reload_audio_filters(const std::string& source_id, const AudioFilters& filters);
  Result<void> hot_reload_audio_settings(const std::string& source_id, const AudioSettings& settings);
  // Attaches a new preview channel and composes `scene_id` with its branch
  // (one composition; none when the running stream composes that scene
  // already); the receiving end, or the scene switch's error.
  Result<PreviewReceiver> start_preview(const std::string& scene_id);
  // Drops the preview channel and ends a preview-only pipeline.
  void stop_preview();
  // Studio mode: the preview scene beside the programme, saved with the
  // state. A cut and a swap exchange the two ids, save, and compose the new
  // programme scene ("Studio mode not active" without a preview id; else the
  // save error or the pipeline rebuild error).
  Result<void> enable_studio_mode(const std::string& preview_scene_id);
  Result<void> disable_studio_mode();
  Result<void> cut_to_program();
  Result<void> swap_preview_program();
  // Starts a recording of the programme, picture and sound (with nothing
  // composed yet, of the stored programme scene, as a stream's start); the
  // path of its file once the file has its first picture, or "Recording already in
  // progress" / "Cannot execute ffmpeg at '<path>'" / a folder that cannot
  // be written / ffmpeg's own failure (no file is left behind then).
  // The recording's ffmpeg starts before the composition opens its
  // recording output (a running stream's composition opens it by commands;
  // otherwise the composition restarts with it); the answer waits at most 20 s for the file's first
  // content (ffmpeg writes its header once the first picture and sound reach
  // its encoders), else the start is abandoned with its error and the engine
  // is left idle. RecordingPreflight (warmed after the window's first paint)
  // answers whether ffmpeg runs and which codec records, so the first press
  // waits for neither. The file's timeline begins at `press`, the moment the
  // user asked (however long the call then waited for the engine).
  Result<std::string> start_recording(std::chrono::steady_clock::time_point press);
  Result<std::string> start_recording() { return start_recording(std::chrono::steady_clock::now()); }
  // The file lasts until `press`; the recording's ffmpeg finishes it, and the
  // recording is taken off the pipeline.
  void stop_recording(std::chrono::steady_clock::time_point press);
  void stop_recording() { stop_recording(std::chrono::steady_clock::now()); }
  // The stop's cut alone, without the engine's lock (a change-over may hold
  // it for seconds): the running recording's file lasts until `press`, and
  // nothing the pipeline sends after it is written. stop_recording() still
  // follows, with the same press, for the rest.
  void cut_recording(std::chrono::steady_clock::time_point press) const;
  // A recording that ended by itself (its ffmpeg ended, its file stopped
  // growing) is taken off the pipeline and forgotten as a stop would; true
  // when there was one.
  bool settle_ended_recording();
  // Hears, on the recording's own thread, of a recording that ended by
  // itself, with the reason (the engine is not to be called from there).
  void set_recording_end_hook(std::function<void(const std::string& reason)> hook) {
    recording_end_hook_ = std::move(hook);
  }
  // The output size and frame rate into the pipeline (each 0 becoming 1); a
  // running pipeline is rebuilt at once, and a failed rebuild is only logged.
  void apply_output_settings(const OutputSettings& output);
  // The performance-mode flag, logged; nothing else reads it yet.
  void set_performance_mode(bool on);
  // At exit: ends the live pipeline's ffmpeg and the page captures (their
  // browsers too) at once and a running recording once its file is finished
  // (waiting at most `recording_limit`), so that no child outlives the studio.
  void shut_down(std::chrono::milliseconds recording_limit);

  // The source edits of the scene commands (engine_source_edits.cpp).
  // Starts what produces the source's media (a capture, a page capture or a
  // level meter); a source of the scene the pipeline composes joins it and a
  // running pipeline shows it at once (a rebuild), a source of any other
  // scene stays out of it. Fails only when a screen, window, game or camera
  // capture cannot start.
  Result<void> add_source(const std::string& scene_id, const SceneSource& source);
  // Ends the source's capture, page capture and meter and takes it out of
  // the pipeline, rebuilding a running one (a failure is logged).
  void remove_source(const std::string& source_id);
  // After scenes were deleted: ends what runs for `orphans` (sources no
  // scene holds any more) and takes them out of the pipeline, then composes
  // `new_programme_scene` when given; one rebuild at most.
  Result<void> retire_scene_sources(const std::vector<std::string>& orphans,
                                    const std::optional<std::string>& new_programme_scene);
  // Sets both flags on the pipeline's copy; a running pipeline is rebuilt
  // when the source comes on air or goes off it.
  Result<void> set_source_activation(const std::string& source_id, bool preview_enabled, bool on_air_enabled);
  // A scene's new stacking order and a source's new placement reach the
  // pipeline's copies when it composes `scene_id`: a new order is shown by a
  // rebuild, a move or a resize by commands to the running ffmpeg where it
  // can (dragging a source on air restarts nothing), else by a rebuild.
  Result<void> apply_source_order(const std::string& scene_id, const std::vector<std::string>& scene_order);
  Result<void> apply_source_transform(const std::string& scene_id, const std::string& source_id,
                                      const Transform& transform);
  // A source's new capture settings, video filters and AI filters
  // (engine_source_config.cpp).
  // Restarts what runs for the stored source from the configuration just
  // stored: a screen, window, game or camera capture is started anew (the
  // old one is stopped once the new one is in place, and the running feeder
  // goes on with the new one's frames), a page capture is started again (a
  // failure only logged; a size of 0 refused); a source that had no frames
  // before (a page added without an address) joins a running composition
  // that draws it (a rebuild); an image or text source is
  // handed to the pipeline (a running one shows a new image at once), an
  // audio input is left alone; the pipeline's copy is replaced only where it
  // composes the scene and holds the source. Fails with "Scene not found:
  // <id>" / "Source not found: <id>", the page size's text, or the capture
  // start's or the rebuild's text.
  Result<void> reconfigure_source(const std::string& scene_id, const std::string& source_id);
  // The filter edits of the pipeline's first copy with the source id (the
  // rules of state/source_edits.hpp), when the pipeline composes `scene_id`;
  // a running pipeline that draws the source shows them at once (a rebuild),
  // any other edit restarts nothing.
  Result<void> add_source_filter(const std::string& scene_id, const std::string& source_id, const SourceFilter& filter);
  Result<void> update_source_filter(const std::string& scene_id, const std::string& source_id,
                                    const SourceFilter& filter);
  Result<void> remove_source_filter(const std::string& scene_id, const std::string& source_id,
                                    const std::string& filter_id);
  Result<void> reorder_source_filters(const std::string& scene_id, const std::string& source_id,
                                      const std::vector<std::string>& filter_ids);
  // The pipeline copy's background mode, stored only: no processing draws it
  // (no side process runs), so nothing is restarted.
  void set_background_mode(const std::string& source_id, const std::string& mode);
  // No processing exists for these: noise suppression changes nothing, auto
  // framing can only be refused ("Auto framing not yet available in FFmpeg
  // pipeline").
  void set_noise_suppression(const std::string& source_id, bool enabled);
  Result<void> set_auto_framing(const std::string& source_id, bool enabled);

  // Shared operations (under the read lock).
  std::vector<CaptureTargetInfo> list_screens() const;
  std::vector<CaptureTargetInfo> list_windows() const;
  // The picture size of a listed screen or window; 0 x 0 when not known.
  std::pair<std::uint32_t, std::uint32_t> capture_target_size(const std::string& target_id) const;
  Result<std::vector<CameraInfo>> list_cameras() const;
  Result<std::vector<AudioDeviceInfo>> list_audio_inputs() const;
  std::pair<CaptureReadiness, CaptureReadiness> capture_readiness() const;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> requested_capture_size() const;
  // The source as its capture is started: its config's "fps" or else the output rate.
  SceneSource at_output_rate(const SceneSource& source) const;
  StreamStatus stream_status(const StatusClock& clock = StatusClock::system()) const;
  // The same without the engine's lock, for a read made while a long
  // exclusive operation holds it: the stream's counters as they are now,
  // around what the last stream_status() found of the engine's own state.
  StreamStatus stream_status_while_held(const StatusClock& clock = StatusClock::system()) const;
  // The running stream ended by itself, and take_stream_end has not told it yet.
  bool stream_ended_by_itself() const;
  // A change that could not go on air is due to be tried again (read lock).
  bool change_due() const { return pipeline_->change_due(); }
  // Tries it again (write lock); a failure is logged and tried later again.
  void retry_change();
  // A recording whose stop has cut it (the stop's body may still wait for
  // the engine) is no longer active: its duration and counts are the file's
  // as cut.
  RecordingStatus recording_status() const;
  // The same without the engine's lock, for a read made while a long
  // exclusive operation holds it.
  RecordingStatus recording_status_while_held() const;
  // The running stream's statistics (none while no stream runs).
  std::shared_ptr<const StreamStats> stream_stats() const { return stream_stats_; }
  // The target of the running stream.
  const std::optional<RtmpTarget>& stream_target() const { return stream_target_; }
  // The preview frame counter, shared for the engine's whole life.
  FrameCounter frame_counter() const;
  PipelineInfo pipeline_info() const;
  // The source ids with a running capture, and with a running page capture.
  std::vector<std::string> capture_ids() const { return captures_.capture_ids(); }
  std::vector<std::string> browser_capture_ids() const { return captures_.browser_capture_ids(); }
  // Completes when the latest recording's file is finished.
  const std::optional<std::shared_future<void>>& recording_task() const { return recording_task_; }

  // Starts choosing the live encoder on a thread of its own, once; returns at
  // once (the choice keeps its own lock, so this runs under the read lock).
  void begin_live_codec_choice() const { live_codec_->begin(); }
  // Starts finding out what a recording's start needs (the located ffmpeg
  // runs, the recording codec's test encode) on a thread of its own, once;
  // returns at once, so the first REC need not wait for them.
  void begin_recording_preflight() const;
  // The live encoder, waited for (and chosen here when nobody began it).
  std::string live_codec() const { return live_codec_->get(); }

  // The level meters keep their own lock, so these run under the read lock.
  // Opens a meter on `device` (none: the default input) under `key`.
  void start_meter(const std::string& key, const std::optional<std::string>& device) const;
  // A meter for every stored audio input source, on its device, muted as stored.
  void start_source_meters() const;
  // The system's default input device, for a new audio input source.
  std::optional<std::string> default_audio_input() const;
  // Calls `fn` for every meter.
  void visit_meters(const std::function<void(const std::string& key, audio::AudioLevels& levels)>& fn) const;

 private:
  // Starts the capture of a screen, window, game or camera source and
  // attaches its frames to the pipeline; nothing on success.
  struct CaptureStartFailure {
    bool at_receiver = false;  // the capture ran, but its frames could not be taken
    std::string message;
  };
  // With `keep_trying`, a capture that cannot start yet is started again
  // every 2 s while it is held (its target may come: a window opened, a
  // camera plugged in), and the start does not fail.
  // With `first_picture_by`, the capture's first picture is waited for until
  // then and the pipeline's feeders start with it rather than a placeholder.
  std::optional<CaptureStartFailure> start_source_capture(
      const SceneSource& source, bool keep_trying = false,
      std::optional<std::chrono::steady_clock::time_point> first_picture_by = std::nullopt);
  // Only the captures of `composed` (the sources the pipeline composes, less
  // those it hides under an opaque screen), of the composition on air and of
  // the studio-mode preview scene take pictures; the others are paused
  // (engine_capture_demand.cpp). Called after each change that may compose
  // anew, once the change-over is through.
  void hold_captures(const std::vector<SceneSource>& composed);
  // As each run starts: its captures take pictures too, and none is paused,
  // since the composition on air goes on showing its own until it has gone.
  void hold_captures_also(const std::vector<SceneSource>& composed);
  // `result`, after the captures only a composition gone off air read are paused.
  Result<void> held_after(Result<void> result) {
    hold_captures(pipeline_->sources());
    return result;
  }
  // Starts the page capture of a browser source and attaches its frames.
  Result<void> start_source_page_capture(const SceneSource& source);
  // The filter list edit of the source's copy, shown where it is drawn.
  Result<void> edit_source_filters(const std::string& scene_id, const std::string& source_id,
                                   const std::function<void(std::vector<SourceFilter>&)>& edit);
  // The pipeline composes the scene: the one last composed, else (nothing
  // composed yet) the stored programme scene.
  bool composes_scene(const std::string& scene_id) const;
  // Composes `scene_id`: its captures restored (with `first_pictures_by`,
  // each started here waited for until then for its first picture), its
  // sources the pipeline's.
  Result<void> compose_scene(const std::string& scene_id,
                             std::optional<std::chrono::steady_clock::time_point> first_pictures_by = std::nullopt);
  // Nothing composed yet (no stream, preview or scene switch before): a
  // stream or a recording starts with the stored programme scene (a failure
  // is logged; the start goes on with what composes); `first_pictures_by`
  // as compose_scene's.
  void compose_stored_programme(
      std::optional<std::chrono::steady_clock::time_point> first_pictures_by = std::nullopt);
  // After an edit of the pipeline's copy of the source: a running pipeline
  // that draws it shows it at once (a rebuild); the rebuild's error.
  Result<void> show_source_edit(const std::string& source_id, bool changed);
  // The pipeline's copy of a reconfigured source takes the stored one; a
  // source of a scene the pipeline does not compose stays out of it.
  void refresh_pipeline_copy(SceneSource source);

  void clear_stream_bookkeeping();
  // A live stream that ended by itself and was settled, until told.
  void settle_ended_stream();
  // The programme's sound: the first visible audio input of the scene the
  // pipeline composes (of the stored programme scene while it holds none).
  std::optional<AudioSettings> programme_sound() const;
  // After a change of the programme's sound: the running composition and a
  // running recording take it (commands to their chains; another device is
  // opened anew).
  Result<void> refresh_programme_sound();
  // A source's meter follows its stored device and mute.
  void follow_meter(const std::string& source_id, const AudioSettings& audio) const;
  // Starts the captures of `sources` that do not run yet (failures logged).
  void restore_captures(const std::vector<SceneSource>& sources,
                        std::optional<std::chrono::steady_clock::time_point> first_pictures_by = std::nullopt);
  // Exchanges the programme and preview ids, saves, and composes the new
  // programme; the id now on programme.
  Result<std::string> exchange_preview_and_program();
  // The live pipeline runs and composes exactly the sources of `scene_id`.
  bool composes_running_stream(const std::string& scene_id) const;
  // Forgets the running recording (its frames sender, counters, start, path).
  void clear_recording_bookkeeping();

  AppStateHandle app_state_;
  EngineOptions options_;
  // After options_, whose encoder check the choosing thread uses.
  std::unique_ptr<LiveCodecChoice> live_codec_;
  std::shared_ptr<CaptureServices> capture_backend_;
  std::unique_ptr<ScenePipeline> pipeline_;
  StreamStatus status_;
  std::optional<RtmpTarget> stream_target_;
  std::optional<std::chrono::steady_clock::time_point> stream_started_at_;
  std::shared_ptr<StreamStats> stream_stats_;
  // What stream_status() last found of the engine's state, for
  // stream_status_while_held(): read again at each start, move and end of a
  // stream and at each status read; under its own mutex, as readers that
  // hold the engine's shared lock write it.
  struct ToldStream {
    StreamStatus stored;
    std::optional<std::chrono::steady_clock::time_point> started_at;
    std::shared_ptr<const StreamStats> stats;
    std::optional<std::string> on_air_note;
  };
  mutable std::mutex told_stream_mutex_;
  mutable ToldStream told_stream_;
  // The stream's state as a status read tells it now (engine lock held).
  ToldStream stream_state() const;
  static StreamStatus status_of(const ToldStream& told, const StatusClock& clock);
  // Keeps stream_state() for the reads made while the engine is held.
  void remember_stream_state() const;
  std::optional<FrameSender> recording_frames_;
  std::optional<std::shared_future<void>> recording_task_;
  // The three below are written under the engine's exclusive lock and this
  // mutex, and read under either (cut_recording and
  // recording_status_while_held take this one alone).
  mutable std::mutex recording_control_mutex_;
  std::shared_ptr<RecordingControl> recording_control_;
  std::shared_ptr<RecordingStats> recording_stats_;
  std::optional<std::string> recording_path_;
  std::shared_ptr<RecordingSound> recording_sound_;
  std::function<void(const std::string&)> recording_end_hook_;
  std::optional<PrivateFolder> command_sockets_;
  std::uint64_t recordings_ = 0;
  // Whether the located ffmpeg runs and the recording codec, found out once.
  std::unique_ptr<RecordingPreflight> recording_preflight_;
  std::shared_ptr<platform::pulse::AudioDeviceLayer> audio_layer_;
  // The scene the pipeline's sources come from.
  std::optional<std::string> composed_scene_;
  // Kept for the studio-mode and transition operations; no composition reads it.
  TransitionConfig transition_;
  SourceCaptures captures_;
  std::unique_ptr<audio::AudioMeters> audio_meters_;
  // Switched by the settings and studio-mode operations; read by none yet.
  bool performance_mode_ = false;
  bool studio_mode_ = false;
  // A live stream's end by itself that the page has not been told yet.
  std::optional<StreamEnd> untold_end_;
};

}  // namespace orvex
