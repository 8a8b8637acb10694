// The live compositor: the sources of the scene on programme become one
// ffmpeg process with a picture pipe per capture source, image inputs and
// one sound input, whose filter graph lays them out on the canvas and gives
// the programme (encoded for the carrier while live, else discarded) and the
// 480 x 270 preview.
//
// A change of composition goes through rebuild(), make before break: the
// new ffmpeg starts beside the running one, which goes on feeding the
// publish, the preview and a running recording (the captures feed both)
// until the new one has taken over: while live, once the carrier has put it
// on air at its first keyframe; otherwise with its first picture. Only then
// is the old one ended. Whether a live change-over succeeded is the
// carrier's one decision (settle_change_over): a new one that has not gone
// on air when its ffmpeg ends or 10 s have passed is withdrawn and ended, the
// running one stays on and the rebuild answers the failure; one that did go
// on air stays, however late. A change that failed is tried again by itself
// (change_due, retry_change), after a pause that grows from 1 s to 8 s, until
// a rebuild takes; one whose new composition went on air and then ended
// (nothing on air) at once. The first composition of a stream has no running
// one to fall back on: it gets kFirstPictureLimit for its first picture, and
// the publish opens only then. While live, the composition's ffmpeg encodes
// and writes its packets into a pipe of the stream's carrier, which alone
// holds the connection to the ingest: a rebuild swaps the composition, never
// the publish. A move or a resize of a source is sent to the running graph as
// commands (overlay x and y, scale w and h, over the graph's zmq filter), and
// so is a change of the programme's sound (to its chain's azmq filter), so
// neither restarts anything. The pipeline has no lock of its own; its owner
// serialises every call.
//
// A pipeline runs whenever a stream, a preview or a recording wants it. While
// a recording is attached, ffmpeg also writes the composed programme at the
// recording's size and rate as raw yuv420p (3.1 MB a 1080p picture instead
// of 8.3 MB of RGBA), which the pipeline sends into the recording channel.
// Every run composed at the output rate (a stream's) has that branch shut
// when no recording is attached, a 2 x 2 corner of each picture that keeps
// its output's timestamps up with the others (ffmpeg feeds the output
// furthest behind first: one given no pictures would starve the programme
// and the sound); a recording opens it with graph commands and its stop
// shuts it again, so REC restarts nothing while live. A preview alone is
// composed at its own lower rate and has no such branch (composing it at
// the output rate would cost more than the branch itself): a recording
// started beside it rebuilds the composition.
//
// An image source reaches the graph only through its checked copy (image_check,
// read with "-f image2"); one that fails is left out with "Image source
// '<name>' (<id>) left out: <path>: <cause>", logged once per source and
// cause. ffmpeg reads its copy again for every picture, so a copy that the
// next composition no longer uses is removed only once the run that reads
// it has ended. The programme's sound is its device, muted or not, shaped by the
// sound chain in the graph and mapped as "[sound]"; generated silence stands
// in only without a device. A canvas with no input is generated at the
// clock's pace ("realtime"), else ffmpeg makes it as fast as it can.
//
// Each run owns its threads: the feeders (Feeder, whose drop sets the stop
// flag and joins) and the readers of its outputs (preview, log, recording
// feed), which deliver only while their run is on turn (run_turns).
// Stopping ends ffmpeg, waits for it and joins the readers; a rebuild ends
// the old run and joins its feeders and readers before it returns, so when a
// stop or a rebuild returns only one run's threads and descriptors are left.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/named_thread.hpp"
#include "base/result.hpp"
#include "media/audio/sound_chain.hpp"
#include "media/capture/capture_frame.hpp"
#include "media/pipeline/frame_feeder.hpp"
#include "media/ffmpeg/graph_commands.hpp"
#include "media/pipeline/image_check.hpp"
#include "media/pipeline/pipeline_demand.hpp"
#include "media/pipeline/pipeline_command.hpp"
#include "media/pipeline/pipeline_taps.hpp"
#include "media/pipeline/preview_jpeg.hpp"
#include "media/pipeline/preview_channel.hpp"
#include "media/pipeline/run_turns.hpp"
#include "media/publish/publish_target_rule.hpp"
#include "media/publish/stream_carrier.hpp"
#include "media/recording/recording_channel.hpp"
#include "media/publish/stream_status.hpp"
#include "platform/sys/child_process.hpp"
#include "state/model.hpp"

namespace orvex {

class ScenePipeline {
 public:
  // A feeder thread of the running composition. Dropping it (or assigning
  // over it) sets its stop flag and joins the thread.
  struct Feeder {
    StopFlag stop;
    int number = 0;  // in its thread's name: the descriptor of its pipe's write end
    NamedThread thread;

    Feeder() = default;
    Feeder(StopFlag s, int n, NamedThread t) : stop(std::move(s)), number(n), thread(std::move(t)) {}
    Feeder(Feeder&&) noexcept = default;
    Feeder& operator=(Feeder&& other) noexcept;
    ~Feeder();
  };

  // `saved` is the stored output settings: the canvas size and rate come from
  // it (0 becoming 1920, 1080 and 30); `codec` is the chosen H.264 encoder.
  ScenePipeline(const OutputSettings& saved, std::string codec);
  ~ScenePipeline();
  ScenePipeline(const ScenePipeline&) = delete;
  ScenePipeline& operator=(const ScenePipeline&) = delete;

  // Replaces the source list and rebuilds when a pipeline is wanted.
  Result<void> set_sources(std::vector<SceneSource> sources);
  // Replaces the source with the same id in place, or appends it; marks a
  // rebuild as pending while a pipeline is wanted. Never rebuilds.
  void upsert_source(SceneSource source);
  // Edits of the pipeline's own copies (scene_pipeline_edits.cpp). Each
  // answers whether the source list changed.
  // Drops the source's receiver, feeder and copies; rebuilds no ffmpeg.
  bool drop_source(const std::string& source_id);
  // drop_source, then a rebuild while a pipeline is wanted and drew the
  // source ("Pipeline rebuild after source removal failed: {}" is logged, not
  // returned).
  void remove_source(const std::string& source_id);
  bool set_source_activation(const std::string& source_id, bool preview_enabled, bool on_air_enabled);
  // The places of the list that hold sources of `scene_order` take them in
  // that order; every other source keeps its place.
  bool apply_source_order(const std::vector<std::string>& scene_order);
  bool set_source_transform(const std::string& source_id, const Transform& transform);
  // After an edit of the copies: a running pipeline shows it at once (a
  // rebuild while one is wanted).
  Result<void> show_edit();
  // After set_source_transform: the running graph takes the source's new
  // place and size as commands where it can (its own overlay, and a chain
  // without size-bound filters for a resize); else it is rebuilt.
  Result<void> show_transform(const std::string& source_id);
  // The source is among those the running composition draws (visible, on air).
  bool composes(const std::string& source_id) const;
  // The ids of the sources on air that an opaque screen hides wholly, so that
  // nothing of them is drawn: in the copies and, while a run goes, in the
  // running graph too (one that a pending rebuild would uncover is not among
  // them, nor one the running graph still draws).
  std::set<std::string> hidden_sources() const;
  // Called as each run is about to start, once the sources it draws are
  // known (hidden_sources() tells the others), before its ffmpeg starts;
  // the run before it still runs (and is on air) until rebuild() returns.
  void on_run_start(std::function<void()> listener) { run_start_listener_ = std::move(listener); }
  // The ids the running composition draws: once rebuild() has returned, the
  // one on air (the new one, or the old one that stayed on).
  const std::vector<std::string>& drawn_by_run() const { return run_drawn_; }
  // ffmpeg runs started by rebuild() since creation.
  std::uint64_t rebuild_count() const { return rebuilds_; }
  // The ids with an attached frame receiver, in id order.
  std::vector<std::string> frame_receiver_ids() const;
  // Stores the receiver for the source (dropping one stored before).
  void attach_frame_receiver(const std::string& source_id, FrameReceiver receiver);
  // The picture the source's next feeder starts with: its capture's first,
  // taken before a composition ran (scene_pipeline_edits.cpp).
  void start_with_picture(const std::string& source_id, const CaptureFrame& picture);
  // Ends the running ffmpeg and starts one for the current state. When it
  // returns, only the threads and descriptors of the new run are left.
  Result<void> rebuild();
  // Ends ffmpeg (if any), waits for it and joins the readers of its output;
  // a change that waited to be tried again is forgotten.
  void stop_ffmpeg_child();
  // Stops every feeder and joins its thread.
  void stop_feeders();
  // At exit: nothing is wanted any more. Lets go of the preview, the
  // recording's sender and the stream's connection and ends ffmpeg and the
  // feeders, without the run that taking any one of them away alone would
  // start for the others.
  void shut_down();

  // The changes the engine and the commands make around a stream and a preview.
  // Starts the stream's carrier (the one connection to the ingest for the
  // whole stream) and a composition that feeds it.
  Result<void> start_stream(PublishTarget target, const OutputSettings& output, std::optional<AudioSettings> stream_audio);
  // While live: the stream's publish moves to `target`, connected and
  // accepted there before the running one is let go, and the composition
  // follows `output` and `stream_audio` (a change-over when they differ).
  // When the new ingest fails within `limit` the stream goes on as it was
  // and the answer says so.
  Result<void> change_target(PublishTarget target, const OutputSettings& output,
                             std::optional<AudioSettings> stream_audio, std::chrono::milliseconds limit);
  // After start_stream: waits until the ingest accepted the publish
  // (success), the publish failed or the composition's ffmpeg ended (its
  // cause, key masked), the composition gave no picture within
  // kFirstPictureLimit, or `limit` passed (success: a slow ingest).
  Result<void> wait_until_on_air(std::chrono::milliseconds limit);
  // The first composition of a stream has this long for its first picture
  // (a busy machine starts it slowly, and nothing runs to fall back on).
  static constexpr std::chrono::seconds kFirstPictureLimit{12};
  // A change that failed waits to be tried again (rebuild_pending() too).
  bool change_waiting() const { return retry_at_.has_value(); }
  // Its pause is over.
  bool change_due(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const {
    return retry_at_ && now >= *retry_at_;
  }
  // Tries a change that is due again (a rebuild); success when none is due.
  Result<void> retry_change();
  // While live: the carrier has the running composition on air.
  bool running_on_air() const;
  // While live: how far the stream trails real time; 0 otherwise.
  std::chrono::milliseconds behind_real_time() const;
  // The bound of a change-over (tests shorten it to force its race).
  void set_change_over_limit(std::chrono::milliseconds limit) { change_over_limit_ = limit; }
  // Why the stream ended by itself: the carrier's or the composition's cause.
  std::string stream_end_cause() const;
  // The same as the kind of end and one sentence: the carrier's end, else
  // the composition's ffmpeg ended.
  StreamEnd stream_end() const;
  Result<void> stop_stream();
  // After a failed start: forgets the target and the stream demand, so that
  // no later rebuild starts streaming by itself; a preview or a recording
  // that still wants the pipeline gets it back.
  Result<void> abandon_stream();
  // Attaches the preview to the running reader; starts a preview-only run
  // when no stream runs. A stream's composition always has the preview's
  // branch, so opening and closing a preview while live restarts nothing.
  Result<void> start_preview(PreviewSender preview);
  // Attaches the preview and wants it, starting nothing: the next
  // composition (set_sources) has the preview's branch.
  void attach_preview(PreviewSender preview);
  void stop_preview();
  Result<void> apply_output_settings(const OutputSettings& output);
  void replace_source_audio(const std::string& source_id, const AudioSettings& audio);
  void replace_source_audio_filters(const std::string& source_id, const AudioFilters& filters);
  // The programme's sound as the copies have it now reaches the running
  // ffmpeg: other settings of the same device as commands to its chain
  // (through the graph's receiver), another device (or none) through a rebuild.
  Result<void> apply_sound();
  // The sound the running ffmpeg was last told to shape, if it reads a device.
  const std::optional<AudioSettings>& running_sound() const { return run_sound_; }
  // Calls `edit` on the first copy with the id; false when there is none.
  bool edit_source(const std::string& source_id, const std::function<void(SceneSource&)>& edit);
  bool holds_source(const std::string& source_id) const;

  // Starts sending the programme into a recording: a running graph with the
  // recording's branch shut (every run composed at the output rate has one)
  // opens it by commands; otherwise a rebuild.
  Result<void> attach_recording(RecordingFeed feed);
  // Drops the pipeline's sender of the recording channel; shuts the running
  // graph's branch by commands where the run fits what is still wanted, else
  // rebuilds while a stream or a preview still wants the pipeline, or ends
  // ffmpeg.
  Result<void> detach_recording();

  // Where the stream's carrier counts what reaches the ingest.
  void set_stream_stats(std::shared_ptr<StreamStats> stats) { stream_stats_ = std::move(stats); }
  // The live ffmpeg ended without being stopped.
  bool live_run_ended() const;
  // The stream ended by itself since it was started: its ffmpeg ended, or a
  // rebuild found it so and went on without the stream (never publishing
  // again behind the user's back). Cleared by start_stream and stop_stream.
  bool stream_ended_by_itself() const { return stream_ended_ || live_run_ended(); }
  // What the pipeline runs for; with no demand no ffmpeg runs.
  PipelineDemand demand() const { return demand_; }
  bool wanted() const { return demand_.any(); }
  bool live() const { return demand_.live(); }
  bool preview_only() const { return demand_.preview_only(); }
  bool recording() const { return demand_.has(PipelinePurpose::recording); }
  // A source changed while a pipeline ran, and the running ffmpeg does not
  // show it yet; cleared by set_sources and by a stream start.
  bool rebuild_pending() const { return rebuild_pending_; }
  // The capture restart of a reconfigured source takes the flag over.
  void clear_rebuild_pending() { rebuild_pending_ = false; }
  bool running() const { return child_.has_value(); }
  std::optional<pid_t> child_pid() const;
  std::uint32_t canvas_width() const { return canvas_width_; }
  std::uint32_t canvas_height() const { return canvas_height_; }
  std::uint8_t fps() const { return fps_; }
  const std::string& codec() const { return codec_; }
  // The encoder of the streams started from here on.
  void set_codec(std::string codec) { codec_ = std::move(codec); }
  const std::vector<SceneSource>& sources() const { return sources_; }
  const std::map<std::string, Feeder>& feeders() const { return feeders_; }
  const OutputSettings& output() const { return output_; }
  // Preview frames read from ffmpeg; the performance sampler exchanges it with 0.
  const FrameCounter& frame_counter() const { return frame_counter_; }

  // The program started by rebuild; "ffmpeg" from the search path.
  void set_program(std::string program) { program_ = std::move(program); }
  // Where the sound device's input arguments come from (the platform's by default).
  void set_sound_device_args(SoundDeviceArgs args) { sound_device_args_ = args; }

 private:
  // Tells every feeder to stop and hands them over, to be joined when dropped.
  std::map<std::string, Feeder> retire_feeders();
  // Everything of one running ffmpeg. During a change-over the old run is
  // held here while the new one starts in the members.
  struct Run {
    std::optional<platform::sys::ChildProcess> child;
    std::map<std::string, Feeder> feeders;
    std::shared_ptr<FfmpegRunWatch> watch;
    std::vector<NamedThread> threads;
    std::optional<GraphCommandLink> commands;
    std::vector<InputPlacement> placements;
    std::vector<std::string> drawn;
    std::set<std::string> images;
    std::optional<AudioSettings> sound;
    std::optional<GraphOutputs> outputs;
    bool recording_switchable = false;
    std::uint64_t number = 0;
    std::uint64_t composition = 0;  // its number at the carrier, 0 when not live
  };
  // Moves the running run out of the members, and back.
  Run take_run();
  void put_run(Run run);
  // Ends its ffmpeg, waits for it and joins its threads and feeders.
  static void end_run(Run& run);
  // Its ffmpeg still runs (it has not ended by itself).
  static bool still_runs(Run& run);
  // How a change-over came out: the new run took over; it failed and the
  // old one is on air still; or the new one went on air and ended, so that
  // nothing is.
  enum class ChangeOver { taken, failed, lost };
  // After the new run started beside `old`: waits until it has taken over
  // (the publish has its `composition` on air; without a stream, 0, its
  // first picture), its ffmpeg ended, or the limit passed; at the end the
  // carrier settles which one is on air.
  ChangeOver change_over(std::uint64_t composition, Run& old, std::string& why);
  static constexpr std::chrono::seconds kChangeOverLimit{10};
  // A failed change is tried again after this pause, doubled each time up to the last.
  static constexpr std::chrono::milliseconds kFirstRetryPause{1000};
  static constexpr std::chrono::milliseconds kLastRetryPause{8000};
  void schedule_retry(bool at_once);
  void forget_retry() {
    retry_at_.reset();
    retry_pause_ = std::chrono::milliseconds(0);
  }
  // The checked copies of the selected image sources, by id; a source whose
  // file fails is left out with a warning, once per source and cause.
  std::map<std::string, std::string> checked_images(const std::vector<const SceneSource*>& selected);
  // A command link for the next run (none: it runs without one).
  std::optional<GraphCommandLink> open_command_link();
  // The sources a run composes: those on air that no opaque source hides.
  std::vector<const SceneSource*> drawn_sources() const;
  // Sends the source's placement to the running graph; false when only a
  // rebuild can show it.
  bool place_at_runtime(const std::string& source_id);
  void start_run_thread(std::string name, std::string_view what, std::function<void()> body);
  // Whether a run of these outputs (without a recording) keeps the
  // recording's branch, shut, for a recording to join.
  bool keeps_idle_recording_branch(const GraphOutputs& outputs) const;
  // Sends the running graph's recording branch to `to`; false when only a
  // rebuild can (no branch that takes commands, another rate, a refusal).
  bool switch_recording_branch(const RecordingBranch& to);
  // The sound the copies give the programme: their first visible audio
  // input; with no audio input among them, the stream's.
  std::optional<AudioSettings> programme_sound() const;

  std::optional<platform::sys::ChildProcess> child_;
  std::vector<SceneSource> sources_;
  OutputSettings output_;
  std::string program_;
  std::string codec_;
  std::optional<PublishTarget> target_;
  std::optional<AudioSettings> stream_audio_;
  // The sound of the running ffmpeg and where its chain takes commands.
  std::optional<AudioSettings> run_sound_;
  // The outputs of the running ffmpeg's graph.
  std::optional<GraphOutputs> run_outputs_;
  std::map<std::string, SharedFrameReceiver> receivers_;
  std::map<std::string, Feeder> feeders_;
  FrameCounter frame_counter_;
  std::shared_ptr<PreviewOutlet> preview_;
  std::uint32_t canvas_width_;
  std::uint32_t canvas_height_;
  PipelineDemand demand_;
  bool rebuild_pending_ = false;
  std::uint8_t fps_;
  SoundDeviceArgs sound_device_args_;
  std::optional<RecordingFeed> recording_;
  // Where every run's recording reader delivers; holds the attached recording's feed.
  std::shared_ptr<RecordingOutlet> recording_outlet_ = std::make_shared<RecordingOutlet>();
  // The running graph's recording branch takes commands.
  bool run_recording_switchable_ = false;
  std::shared_ptr<StreamStats> stream_stats_;
  // The stream's publish, from start_stream to its end; outlives every rebuild.
  std::unique_ptr<StreamCarrier> carrier_;
  std::shared_ptr<FfmpegRunWatch> run_watch_;
  std::uint64_t run_number_ = 0;    // the running run's, 0 with none
  std::uint64_t run_composition_ = 0;  // the running run's number at the carrier
  std::chrono::milliseconds change_over_limit_ = kChangeOverLimit;
  std::optional<std::chrono::steady_clock::time_point> retry_at_;
  std::chrono::milliseconds retry_pause_{0};
  std::uint64_t runs_started_ = 0;
  std::shared_ptr<RunTurns> turns_ = std::make_shared<RunTurns>();
  // The readers of the running ffmpeg's outputs (preview, log,
  // recording feed); they end with it.
  std::vector<NamedThread> run_threads_;
  bool stream_ended_ = false;
  std::string ended_cause_;  // why the stream ended by itself, key masked
  std::optional<StreamEnd> ended_end_;
  std::uint64_t rebuilds_ = 0;
  ImageSnapshots images_;
  std::set<std::string> image_warnings_;  // "<source id>\n<cause>" already logged
  // The running graph's command link and where its inputs lie.
  std::optional<PrivateFolder> command_folder_;
  std::optional<GraphCommandLink> commands_;
  std::vector<InputPlacement> placements_;
  std::vector<std::string> run_drawn_;  // the ids of drawn_sources() at the run's start
  std::set<std::string> run_images_;    // the image copies the running graph reads
  std::function<void()> run_start_listener_;
  std::uint64_t command_links_ = 0;
};

}  // namespace orvex
