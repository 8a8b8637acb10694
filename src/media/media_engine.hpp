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
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "media/audio/audio_meters.hpp"
#include "media/audio_device_info.hpp"
#include "media/camera_info.hpp"
#include "media/capture_readiness.hpp"
#include "media/capture_services.hpp"
#include "media/pipeline/scene_pipeline.hpp"
#include "media/recording_channel.hpp"
#include "media/stream_status.hpp"
#include "state/model.hpp"
#include "state/shared_app_state.hpp"

namespace orvex {

inline constexpr std::string_view kMediaLogTarget = "orvex::media";

// Where the engine reaches the world; each empty member means the system's own.
struct EngineOptions {
  std::shared_ptr<CaptureServices> capture_backend;
  // Whether `codec` really encodes with the ffmpeg at `ffmpeg` (by default a
  // test encode, asked once per process).
  std::function<bool(const std::string& ffmpeg, const std::string& codec)> encoder_available;
  std::shared_ptr<audio::AudioDeviceLayer> audio_layer;
  // The ffmpeg of the recordings (by default find_ffmpeg()).
  std::function<std::string()> locate_ffmpeg;
};

struct RecordingStatus {
  bool active = false;
  std::optional<std::string> path;
  std::uint64_t duration_secs = 0;
  std::uint64_t frames_written = 0;
  std::uint64_t frames_dropped = 0;
  bool operator==(const RecordingStatus&) const = default;
};

class MediaEngine {
 public:
  // Reads the canvas and the transition from the state and chooses the live
  // encoder. Never fails.
  explicit MediaEngine(AppStateHandle app_state, EngineOptions options = {});
  // Ends the pipeline's ffmpeg and stops the captures.
  ~MediaEngine();
  MediaEngine(const MediaEngine&) = delete;
  MediaEngine& operator=(const MediaEngine&) = delete;

  // Exclusive operations.
  Result<void> start_stream(const RtmpTarget& target);
  void stop_stream();
  Result<void> switch_scene(const std::string& scene_id);
  Result<void> hot_reload_audio_filters(const std::string& source_id, const AudioFilters& filters);
  Result<void> hot_reload_audio_settings(const std::string& source_id, const AudioSettings& settings);
  // Starts a recording of the programme; the path of its file, or
  // "Recording already in progress" / "Cannot execute ffmpeg at '<path>'".
  Result<std::string> start_recording();
  void stop_recording();
  // At exit: ends the live pipeline's ffmpeg at once and a running recording
  // once its file is finished (waiting at most `recording_limit`), so that no
  // ffmpeg child outlives the studio.
  void shut_down(std::chrono::milliseconds recording_limit);

  // Shared operations.
  std::vector<CaptureTargetInfo> list_screens();
  std::vector<CaptureTargetInfo> list_windows();
  Result<std::vector<CameraInfo>> list_cameras();
  Result<std::vector<AudioDeviceInfo>> list_audio_inputs();
  std::pair<CaptureReadiness, CaptureReadiness> capture_readiness();
  std::optional<std::pair<std::uint32_t, std::uint32_t>> requested_capture_size() const;
  StreamStatus stream_status(const StatusClock& clock = StatusClock::system()) const;
  RecordingStatus recording_status() const;

  // The members the command bodies work with.
  ScenePipeline& pipeline() { return *pipeline_; }
  const ScenePipeline& pipeline() const { return *pipeline_; }
  const AppStateHandle& app_state() const { return app_state_; }
  CaptureServices& capture_backend() { return *capture_backend_; }
  std::map<std::string, CaptureHandle>& captures() { return captures_; }
  std::map<std::string, std::shared_ptr<std::atomic<bool>>>& browser_captures() { return browser_captures_; }
  audio::AudioMeters& audio_meters() { return *audio_meters_; }
  const std::shared_ptr<StreamStats>& stream_stats() const { return stream_stats_; }
  const std::optional<RtmpTarget>& stream_target() const { return stream_target_; }
  const TransitionConfig& transition() const { return transition_; }
  void set_transition(TransitionConfig transition) { transition_ = transition; }
  bool performance_mode() const { return performance_mode_; }
  void set_performance_mode(bool on) { performance_mode_ = on; }
  bool studio_mode() const { return studio_mode_; }
  void set_studio_mode(bool on) { studio_mode_ = on; }
  // Completes when the latest recording's file is finished.
  const std::optional<std::shared_future<void>>& recording_task() const { return recording_task_; }

 private:
  // A live ffmpeg that ended by itself leaves the stream as a stop would.
  void settle_ended_stream();
  void clear_stream_bookkeeping();

  AppStateHandle app_state_;
  EngineOptions options_;
  std::shared_ptr<CaptureServices> capture_backend_;
  std::unique_ptr<ScenePipeline> pipeline_;
  StreamStatus status_;
  std::optional<RtmpTarget> stream_target_;
  std::optional<std::chrono::steady_clock::time_point> stream_started_at_;
  std::shared_ptr<StreamStats> stream_stats_;
  std::optional<std::string> recording_path_;
  std::optional<std::chrono::steady_clock::time_point> recording_started_at_;
  std::optional<FrameSender> recording_frames_;
  std::shared_ptr<RecordingStats> recording_stats_;
  std::optional<std::shared_future<void>> recording_task_;
  TransitionConfig transition_;
  std::map<std::string, CaptureHandle> captures_;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> browser_captures_;
  std::unique_ptr<audio::AudioMeters> audio_meters_;
  bool performance_mode_ = false;
  bool studio_mode_ = false;
};

}  // namespace orvex
