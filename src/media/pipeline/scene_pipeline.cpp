#include "media/pipeline/scene_pipeline.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/log.hpp"
#include "media/ffmpeg/ffmpeg_location.hpp"
#include "media/ffmpeg/ffmpeg_log.hpp"
#include "media/ffmpeg/secret_mask.hpp"
#include "platform/pulse/ffmpeg_sound_input.hpp"
#include "platform/sys/output_pipe.hpp"
#include "platform/sys/picture_pipe.hpp"
#include "base/named_thread.hpp"
#include "state/source_config.hpp"

namespace orvex {
namespace {

constexpr std::string_view kTarget = kPipelineLogTarget;

std::uint32_t or_if_zero(std::uint32_t v, std::uint32_t fallback) { return v == 0 ? fallback : v; }

}  // namespace

ScenePipeline::ScenePipeline(const OutputSettings& saved, std::string codec)
    : program_(kBareFfmpeg),
      codec_(std::move(codec)),
      frame_counter_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      preview_(std::make_shared<PreviewOutlet>()),
      canvas_width_(or_if_zero(saved.width, 1920)),
      canvas_height_(or_if_zero(saved.height, 1080)),
      fps_(saved.fps == 0 ? std::uint8_t{30} : saved.fps),
      sound_device_args_(&platform::pulse::ffmpeg_sound_input_args) {
  output_.encoder = "libx264";
  output_.width = canvas_width_;
  output_.height = canvas_height_;
  output_.video_bitrate = 6000;
  output_.audio_bitrate = 160;
  output_.fps = fps_;
}

ScenePipeline::~ScenePipeline() {
  stop_ffmpeg_child();
  stop_feeders();
  carrier_.reset();
}

ScenePipeline::Feeder& ScenePipeline::Feeder::operator=(Feeder&& other) noexcept {
  if (this != &other) {
    if (stop) stop->store(true);
    thread = std::move(other.thread);  // joins the thread told to stop above
    stop = std::move(other.stop);
    number = other.number;
  }
  return *this;
}

// The flag first, so that the thread that `thread` joins next has been told to end.
ScenePipeline::Feeder::~Feeder() {
  if (stop) stop->store(true);
}

std::optional<pid_t> ScenePipeline::child_pid() const {
  if (!child_) return std::nullopt;
  return child_->id();
}

Result<void> ScenePipeline::set_sources(std::vector<SceneSource> sources) {
  sources_ = std::move(sources);
  rebuild_pending_ = false;
  if (wanted()) return rebuild();
  return success();
}

void ScenePipeline::upsert_source(SceneSource source) {
  auto it = std::find_if(sources_.begin(), sources_.end(), [&](const SceneSource& s) { return s.id == source.id; });
  if (it != sources_.end())
    *it = std::move(source);
  else
    sources_.push_back(std::move(source));
  if (wanted()) rebuild_pending_ = true;
}

void ScenePipeline::attach_frame_receiver(const std::string& source_id, FrameReceiver receiver) {
  // A running feeder of the source goes on with the new receiver.
  if (auto known = receivers_.find(source_id); known != receivers_.end())
    known->second->replace(std::move(receiver));
  else
    receivers_[source_id] = std::make_shared<FrameInlet>(std::move(receiver));
}

std::map<std::string, ScenePipeline::Feeder> ScenePipeline::retire_feeders() {
  // All flags first: the feeders then end side by side while they are joined.
  for (auto& [id, feeder] : feeders_) feeder.stop->store(true);
  return std::exchange(feeders_, {});
}

void ScenePipeline::stop_feeders() { (void)retire_feeders(); }

ScenePipeline::Run ScenePipeline::take_run() {
  Run run;
  run.child = std::exchange(child_, std::nullopt);
  run.feeders = std::exchange(feeders_, {});
  run.watch = std::exchange(run_watch_, nullptr);
  run.threads = std::exchange(run_threads_, {});
  run.commands = std::exchange(commands_, std::nullopt);
  run.placements = std::exchange(placements_, {});
  run.drawn = std::exchange(run_drawn_, {});
  run.images = std::exchange(run_images_, {});
  run.sound = std::exchange(run_sound_, std::nullopt);
  run.outputs = std::exchange(run_outputs_, std::nullopt);
  run.recording_switchable = std::exchange(run_recording_switchable_, false);
  run.number = std::exchange(run_number_, 0);
  run.composition = std::exchange(run_composition_, 0);
  return run;
}

void ScenePipeline::put_run(Run run) {
  child_ = std::move(run.child);
  feeders_ = std::move(run.feeders);
  run_watch_ = std::move(run.watch);
  run_threads_ = std::move(run.threads);
  commands_ = std::move(run.commands);
  placements_ = std::move(run.placements);
  run_drawn_ = std::move(run.drawn);
  run_images_ = std::move(run.images);
  run_sound_ = std::move(run.sound);
  run_outputs_ = std::move(run.outputs);
  run_recording_switchable_ = run.recording_switchable;
  run_number_ = run.number;
  run_composition_ = run.composition;
}

void ScenePipeline::end_run(Run& run) {
  if (run.child) {
    // Before the end, so that the run's threads take it as asked for.
    if (run.watch) run.watch->stopping.store(true);
    (void)run.child->kill();
    (void)run.child->wait();
    run.child.reset();
  }
  run.commands.reset();
  // The preview and log readers end at the end of ffmpeg's output, the
  // recording reader at its next look at the run's watch.
  run.threads.clear();
  // All flags first: the feeders then end side by side while they are joined.
  for (auto& [id, feeder] : run.feeders) feeder.stop->store(true);
  run.feeders.clear();
}

bool ScenePipeline::still_runs(Run& run) {
  if (!run.child || (run.watch && run.watch->ended.load())) return false;
  auto ended = run.child->try_wait();
  return ended && !ended->has_value();
}

void ScenePipeline::stop_ffmpeg_child() {
  // Nothing runs: no change waits to go on air.
  forget_retry();
  Run run = take_run();
  // The feeders stay, as stop_feeders() ends them.
  feeders_ = std::move(run.feeders);
  end_run(run);
  images_.remove_retired({});
}

void ScenePipeline::start_run_thread(std::string name, std::string_view what, std::function<void()> body) {
  auto started = NamedThread::spawn(std::move(name), 0, std::move(body));
  if (!started) {
    log::warn(kTarget, "Could not start {}: {}", what, started.message());
    return;
  }
  run_threads_.push_back(std::move(*started));
}

Result<void> ScenePipeline::rebuild() {
  if (demand_.live() && live_run_ended()) {
    stream_ended_ = true;
    ended_cause_ = stream_end_cause();
    ended_end_ = stream_end();
    demand_.remove(PipelinePurpose::stream);
    target_.reset();
    carrier_.reset();
    stream_stats_.reset();
    forget_retry();
    if (!wanted()) {
      stop_ffmpeg_child();
      stop_feeders();
      return success();
    }
  }
  const std::optional<PublishTarget> target = target_;
  const bool live = demand_.live();
  if (live && (!target || !carrier_)) return success();
  if (!wanted()) {
    forget_retry();
    return success();
  }

  // Make before break: the running composition goes on feeding the publish,
  // the preview and the recording until the new one has taken over.
  Run old = take_run();
  const bool overlap = still_runs(old);
  if (!overlap) end_run(old);  // feeders left from a run that ended
  const std::vector<const SceneSource*> selected = drawn_sources();
  // The captures of the sources this run draws take pictures while it starts.
  if (run_start_listener_) run_start_listener_();

  std::optional<GraphCommandLink> commands = open_command_link();
  std::optional<platform::sys::OutputPipe> recording_pipe;
  GraphOutputs outputs;
  outputs.programme = live;
  // A live run always has the preview's branch (its pictures are dropped
  // while nobody looks), so that a preview opened or closed during a stream
  // restarts nothing.
  outputs.preview = live || demand_.has(PipelinePurpose::preview);
  // A run that a recording may join has the recording's branch shut, to be
  // opened by commands; an attached recording's is open from the start.
  const bool idle_branch = commands && !selected.empty() && keeps_idle_recording_branch(outputs);
  if (recording_ || idle_branch) {
    const std::size_t picture = recording_ ? std::size_t{recording_->width} * recording_->height * 3 / 2 : 4096;
    auto opened = platform::sys::open_output_pipe(picture);
    if (opened) {
      recording_pipe.emplace(std::move(*opened));
      outputs.recording = recording_ ? RecordingBranch{recording_->width, recording_->height, recording_->fps, true}
                                     : RecordingBranch{2, 2, fps_, false};
    } else {
      log::warn(kTarget, "Failed to create the recording feed: {}", opened.message());
    }
  }
  // Whatever else fails, the run makes its programme: it always has an output.
  if (!outputs.preview && !outputs.recording) outputs.programme = true;
  const std::uint8_t run_fps = composition_fps(output_.fps, outputs);

  // The programme's way to the publish.
  std::optional<CompositionInlet> inlet;
  if (live) {
    auto opened = carrier_->open_composition(kFirstCurrentPicture);
    if (!opened) {
      if (overlap) put_run(std::move(old));
      return std::move(opened).error();
    }
    inlet.emplace(std::move(*opened));
  }
  const std::uint64_t inlet_number = inlet ? inlet->number : 0;

  std::map<std::string, Feeder> feeders;
  // The read end of each feeder's pipe, handed to ffmpeg as descriptor 3, 4, ...
  // in the order of `feeders` and closed here once ffmpeg has them.
  std::map<std::string, platform::sys::UniqueFd> feeder_pipes;
  for (const SceneSource* source : selected) {
    if (!is_capture_kind(source->kind)) continue;
    auto receiver = receivers_.find(source->id);
    if (receiver == receivers_.end()) continue;
    const InputSize size = input_size(canvas_width_, canvas_height_, source->transform);
    const FramePixels pixels = feed_pixels(source->kind);
    auto pipe = platform::sys::open_picture_pipe(std::size_t{size.width} * size.height * bytes_per_pixel(pixels));
    if (!pipe) {
      log::warn(kTarget, "Failed to create pipe for {}: {}", source->id, pipe.message());
      continue;
    }
    const int number = pipe->write_end.get();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto started = NamedThread::spawn(
        fmt::format("orvex-pipe-{}", number), 0,
        [write_end = std::make_shared<platform::sys::UniqueFd>(std::move(pipe->write_end)), frames = receiver->second,
         size, pixels, fps = capture_input_fps(run_fps), stop] {
          frame_feeder_thread(std::move(*write_end), frames, size.width, size.height, pixels, fps, stop);
        });
    if (!started) {
      log::warn(kTarget, "Failed to create pipe for {}: {}", source->id, started.message());
      continue;
    }
    // A second source with the same id replaces the first one's feeder.
    feeders[source->id] = Feeder{stop, number, std::move(*started)};
    feeder_pipes[source->id] = std::move(pipe->read_end);
  }

  std::map<std::string, int> descriptors;
  std::vector<int> passed;
  for (const auto& [id, read_end] : feeder_pipes) {
    descriptors[id] = 3 + static_cast<int>(passed.size());
    passed.push_back(read_end.get());
  }
  const std::map<std::string, std::string> images = checked_images(selected);
  const std::vector<PipelineInput> inputs = build_input_list(selected, descriptors, images, canvas_width_, canvas_height_);

  auto watch = std::make_shared<FfmpegRunWatch>();
  watch->live = live;

  FilterGraph graph = build_filter_graph(inputs, canvas_width_, canvas_height_, composition_fps(fps_, outputs),
                                         outputs, commands ? commands->filter_text() : std::string());
  for (const auto& warning : graph.warnings) log::warn(kTarget, warning);
  log::debug(kTarget, "filter_complex: {}", graph.text);

  const std::string secret = target ? target->secret() : std::string();
  PipelineCommand command;
  command.inputs = &inputs;
  command.output_fps = run_fps;
  command.programme = outputs.programme;
  command.preview = outputs.preview;
  // The programme's sound: its device shaped by its chain, which takes
  // later changes as commands through the graph's receiver.
  const std::optional<AudioSettings> sound = programme_sound();
  command.sound_input = sound_input_args(sound, sound_device_args_);
  if (outputs.programme && sound && sound->device_id && !sound->device_id->empty())
    command.sound_chain = audio::sound_chain_text(*sound);
  command.filter_graph = std::move(graph.text);
  command.live = live;
  command.codec = codec_;
  command.video_bitrate = output_.video_bitrate;
  // The outputs' pipes follow the feeders' among the descriptors ffmpeg inherits.
  if (inlet) {
    command.programme_descriptor = 3 + static_cast<int>(passed.size());
    passed.push_back(inlet->write_end.get());
  }
  if (recording_pipe) {
    command.recording_descriptor = 3 + static_cast<int>(passed.size());
    passed.push_back(recording_pipe->write_end.get());
  }
  watch->secret = secret;

  // Standard input is /dev/null: ffmpeg must never read the studio's terminal.
  platform::sys::StdioSetup stdio{platform::sys::Stdio::null,
                                  outputs.preview ? platform::sys::Stdio::pipe : platform::sys::Stdio::null,
                                  platform::sys::Stdio::pipe};
  stdio.passed = std::move(passed);
  // ffmpeg takes a new buffer for every raw picture it reads: it keeps what it
  // frees, or its cost doubles whenever it gives those pages back.
  auto child = platform::sys::ChildProcess::start(program_, build_ffmpeg_args(command), stdio,
                                                  platform::sys::ProcessGroup::inherit,
                                                  platform::sys::FreedMemory::kept);
  // ffmpeg alone holds the pipes' other ends: once it ends, a feeder's write
  // fails and the readers of its outputs come to the end of their streams.
  feeder_pipes.clear();
  if (inlet) inlet->write_end.reset();
  if (recording_pipe) recording_pipe->write_end.reset();
  if (!child) {
    // The feeders of this attempt, their pipes without a reader, end as they are dropped.
    if (overlap) put_run(std::move(old));
    return fail(fmt::format("failed to spawn ffmpeg: {}", child.message()));
  }

  if (live)
    log::info(kTarget, "FFmpeg pipeline started (codec={}) → {}", codec_, target->shown_url());
  else
    log::info(kTarget, "FFmpeg preview pipeline started (no stream target)");
  platform::sys::UniqueFd out = child->take_stdout();
  platform::sys::UniqueFd err = child->take_stderr();
  child_.emplace(std::move(*child));
  watch->pid.store(child_->id());
  feeders_ = std::move(feeders);
  run_watch_ = watch;
  run_number_ = ++runs_started_;
  run_composition_ = inlet_number;
  run_sound_.reset();
  if (!command.sound_chain.empty()) run_sound_ = sound;
  commands_ = std::move(commands);
  placements_ = std::move(graph.placements);
  run_drawn_.clear();
  for (const SceneSource* source : selected) run_drawn_.push_back(source->id);
  for (const auto& [id, file] : images) run_images_.insert(file);
  // The new run shows every change made so far.
  rebuild_pending_ = false;

  run_outputs_ = outputs;
  // A graph without inputs has no command filter: its branch stays as it was made.
  run_recording_switchable_ = commands_.has_value() && !inputs.empty() && outputs.recording.has_value();
  // Without a run before it, or without a picture of its own to show that it
  // started, the new run delivers from the start; a live one beside an old
  // one once the publish has it on air, any other with its first picture.
  const bool waits_for_turn = overlap && (live || outputs.preview || outputs.recording);
  if (!waits_for_turn) turns_->take(run_number_);
  const RunTurn turn{turns_, run_number_, !live};
  if (outputs.preview) {
    auto out_fd = std::make_shared<platform::sys::UniqueFd>(std::move(out));
    start_run_thread("orvex-preview", "the preview reader",
                     [counter = frame_counter_, preview = std::shared_ptr<const PreviewOutlet>(preview_), out_fd, turn] {
                       preview_jpeg_thread(counter, preview, kPreviewFrameBytes, std::move(*out_fd), turn);
                     });
  }
  auto err_fd = std::make_shared<platform::sys::UniqueFd>(std::move(err));
  start_run_thread("orvex-ffmpeg-log", "the ffmpeg log reader",
                   [err_fd, watch, turn] { watched_ffmpeg_log_thread(std::move(*err_fd), watch, turn); });
  if (recording_pipe) {
    auto read_end = std::make_shared<platform::sys::UniqueFd>(std::move(recording_pipe->read_end));
    start_run_thread("orvex-rec-feed", "the recording feed",
                     [read_end, outlet = std::shared_ptr<const RecordingOutlet>(recording_outlet_), watch, turn] {
                       recording_feed_thread(std::move(*read_end), outlet, watch, turn);
                     });
  }

  if (waits_for_turn) {
    std::string why;
    const ChangeOver over = change_over(inlet_number, old, why);
    if (over != ChangeOver::taken) {
      // The new composition never went on air (or did, and ended): it goes,
      // and the change is tried again by itself.
      Run failed = take_run();
      end_run(failed);
      turns_->give_back(failed.number, old.number);
      put_run(std::move(old));
      images_.remove_retired(run_images_);
      rebuild_pending_ = true;
      if (over == ChangeOver::failed) {
        log::warn(kTarget, "The next composition did not start; the running one stays on: {}", why);
      } else {
        log::warn(kTarget, "The next composition ended once on air; composing again: {}", why);
      }
      schedule_retry(over == ChangeOver::lost);
      return fail(why);
    }
    turns_->take(run_number_);
  }
  forget_retry();
  end_run(old);
  // The copies only the old run read go now that it has ended.
  images_.remove_retired(run_images_);

  ++rebuilds_;
  log::info(kTarget, "Pipeline rebuilt: {} active sources", inputs.size());
  return success();
}

ScenePipeline::ChangeOver ScenePipeline::change_over(std::uint64_t composition, Run& old, std::string& why) {
  using namespace std::chrono_literals;
  const bool live = composition != 0;
  // A stream's first composition has no running one to wait beside it but a
  // preview's, which shows nothing to the viewers.
  const bool first = live && old.composition == 0;
  const std::chrono::milliseconds limit =
      first ? std::chrono::milliseconds(kFirstPictureLimit) : change_over_limit_;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (live ? carrier_->wait_on_air(composition, 20ms) : turns_->wait_taken(run_number_, 20ms)) {
      // The preview and the recording follow the publish.
      turns_->take(run_number_);
      return ChangeOver::taken;
    }
    if (live) {
      // The publish itself ended: the stream's end is settled as usual.
      const StreamCarrier::Phase phase = carrier_->phase();
      if (phase == StreamCarrier::Phase::failed || phase == StreamCarrier::Phase::ended) return ChangeOver::taken;
    }
    const bool ended = run_watch_->ended.load();
    const bool late = std::chrono::steady_clock::now() >= until;
    if (!ended && !late) continue;
    // A run that ended by itself meanwhile has nothing left to keep on air:
    // the new one stands as it is, whatever becomes of it.
    if (!still_runs(old)) return ChangeOver::taken;
    // The one decision: past this, the carrier takes the new one's pictures
    // only if it has them on air already.
    const bool on_air = live && carrier_->settle_change_over(composition);
    if (ended) {
      why = fmt::format("the next composition's ffmpeg ended: {}", run_watch_->cause());
      // Its picture went on air and the old one's reader let go: nothing is
      // on air until a new composition is.
      return on_air ? ChangeOver::lost : ChangeOver::failed;
    }
    if (on_air) {
      log::info(kTarget, "The next composition went on air at the change-over's limit; it stays on");
      turns_->take(run_number_);
      return ChangeOver::taken;
    }
    why = fmt::format("the {} composition gave no picture within {} s", first ? "first" : "next",
                      std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    return ChangeOver::failed;
  }
}

void ScenePipeline::schedule_retry(bool at_once) {
  retry_pause_ = retry_pause_.count() == 0 ? kFirstRetryPause : std::min(retry_pause_ * 2, kLastRetryPause);
  retry_at_ = std::chrono::steady_clock::now() + (at_once ? std::chrono::milliseconds(0) : retry_pause_);
}

Result<void> ScenePipeline::retry_change() {
  if (!change_due()) return success();
  if (!wanted()) {
    forget_retry();
    return success();
  }
  log::info(kTarget, "Trying the change again: it is not on air yet");
  return rebuild();
}

bool ScenePipeline::running_on_air() const {
  return carrier_ && run_composition_ != 0 && carrier_->on_air_number() == run_composition_;
}

std::chrono::milliseconds ScenePipeline::behind_real_time() const {
  return carrier_ ? carrier_->behind_real_time() : std::chrono::milliseconds(0);
}

std::map<std::string, std::string> ScenePipeline::checked_images(const std::vector<const SceneSource*>& selected) {
  std::map<std::string, std::string> files;
  std::map<std::string, bool> kept;
  for (const SceneSource* source : selected) {
    if (source->kind != SourceKind::image) continue;
    // An empty path shows nothing and is no fault.
    const std::optional<std::string> path = ImageSourceConfig::read(source->config).path;
    if (!path || path->empty()) continue;
    kept[source->id] = true;
    auto taken = images_.take(source->id, *path);
    const std::string prefix = source->id + "\n";
    if (!taken) {
      if (image_warnings_.insert(prefix + taken.message()).second)
        log::warn(kTarget, "Image source '{}' ({}) left out: {}: {}", source->name, source->id, *path, taken.message());
      continue;
    }
    // Good again: a later fault is worth a warning of its own.
    std::erase_if(image_warnings_, [&](const std::string& key) { return key.rfind(prefix, 0) == 0; });
    files[source->id] = std::move(*taken);
  }
  images_.forget_except(kept);
  return files;
}

std::optional<GraphCommandLink> ScenePipeline::open_command_link() {
  if (!command_folder_) {
    auto made = PrivateFolder::make("orvex-graph-");
    if (!made) {
      log::warn(kTarget, "Moves and resizes will rebuild the pipeline: {}", made.message());
      return std::nullopt;
    }
    command_folder_.emplace(std::move(*made));
  }
  // A socket of its own per run: nothing meant for an earlier run reaches this one.
  const std::filesystem::path socket = command_folder_->path() / fmt::format("run-{}", ++command_links_);
  // A local socket's path has room for 107 bytes; a graph whose filter cannot bind would not start.
  if (socket.string().size() > 100) {
    log::warn(kTarget, "Moves and resizes will rebuild the pipeline: the temporary folder's path is too long");
    return std::nullopt;
  }
  auto link = GraphCommandLink::open(socket);
  if (!link) {
    log::warn(kTarget, "Moves and resizes will rebuild the pipeline: {}", link.message());
    return std::nullopt;
  }
  return std::move(*link);
}

std::vector<const SceneSource*> ScenePipeline::drawn_sources() const {
  return without_hidden(
      select_sources(sources_),
      [&](const SceneSource& s) { return is_capture_kind(s.kind) && receivers_.contains(s.id); }, canvas_width_,
      canvas_height_);
}

std::set<std::string> ScenePipeline::hidden_sources() const {
  std::set<std::string> drawn;
  for (const SceneSource* source : drawn_sources()) drawn.insert(source->id);
  if (running()) drawn.insert(run_drawn_.begin(), run_drawn_.end());
  std::set<std::string> hidden;
  for (const SceneSource* source : select_sources(sources_))
    if (!drawn.contains(source->id)) hidden.insert(source->id);
  return hidden;
}

bool ScenePipeline::composes(const std::string& source_id) const {
  for (const SceneSource* s : select_sources(sources_))
    if (s->id == source_id) return true;
  return false;
}

Result<void> ScenePipeline::show_transform(const std::string& source_id) {
  if (!wanted()) return success();
  if (running() && !rebuild_pending_ && place_at_runtime(source_id)) return success();
  return rebuild();
}

bool ScenePipeline::place_at_runtime(const std::string& source_id) {
  if (!commands_) return false;
  // A source that comes out from under an opaque one, or goes under it, is
  // not in the running graph, or should leave it.
  std::vector<std::string> drawn;
  for (const SceneSource* source : drawn_sources()) drawn.push_back(source->id);
  if (drawn != run_drawn_) return false;
  if (std::count_if(sources_.begin(), sources_.end(), [&](const SceneSource& s) { return s.id == source_id; }) != 1)
    return false;
  const auto copy = std::find_if(sources_.begin(), sources_.end(), [&](const SceneSource& s) { return s.id == source_id; });
  const Transform& t = copy->transform;
  const InputSize size = input_size(canvas_width_, canvas_height_, t);
  const std::int32_t x = canvas_position(canvas_width_, t.x);
  const std::int32_t y = canvas_position(canvas_height_, t.y);
  const float opacity = std::clamp(t.opacity, 0.0f, 1.0f);
  std::vector<GraphCommand> sent;
  std::vector<std::size_t> moved;
  for (std::size_t k = 0; k < placements_.size(); ++k) {
    const InputPlacement& placed = placements_[k];
    if (placed.source_id != source_id) continue;
    if (std::fabs(opacity - placed.opacity) > 0.0005f) return false;
    const bool resized = !(size == placed.size);
    if (!placed.overlaid && (resized || x != placed.x || y != placed.y)) return false;
    if (resized && !placed.resizable) return false;
    const std::string overlay = fmt::format("overlay@o{}", k);
    const std::string scale = fmt::format("scale@s{}", k);
    if (x != placed.x) sent.push_back({overlay, "x", std::to_string(x)});
    if (y != placed.y) sent.push_back({overlay, "y", std::to_string(y)});
    if (resized) {
      sent.push_back({scale, "w", std::to_string(size.width)});
      sent.push_back({scale, "h", std::to_string(size.height)});
    }
    moved.push_back(k);
  }
  if (sent.empty()) return true;
  // Not waited for: dragging sends many a second, and ffmpeg answers only
  // with its next picture.
  if (auto taken = commands_->post(sent); !taken) {
    log::warn(kTarget, "The running graph did not take the new placement of {} ({}); rebuilding", source_id,
              taken.message());
    return false;
  }
  for (std::size_t k : moved) {
    placements_[k].x = x;
    placements_[k].y = y;
    placements_[k].size = size;
  }
  return true;
}

Result<void> ScenePipeline::start_stream(PublishTarget target, const OutputSettings& output,
                                         std::optional<AudioSettings> stream_audio) {
  stream_ended_ = false;
  ended_cause_.clear();
  ended_end_.reset();
  target_ = std::move(target);
  output_ = output;
  stream_audio_ = std::move(stream_audio);
  canvas_width_ = or_if_zero(output.width, 1);
  canvas_height_ = or_if_zero(output.height, 1);
  fps_ = output.fps == 0 ? std::uint8_t{1} : output.fps;
  carrier_.reset();
  CarrierOptions carrier(*target_);
  carrier.fps = fps_;
  carrier.stats = stream_stats_;
  auto started = StreamCarrier::start(std::move(carrier));
  if (!started) return std::move(started).error();
  carrier_ = std::move(*started);
  demand_.add(PipelinePurpose::stream);
  rebuild_pending_ = false;
  forget_retry();
  return rebuild();
}

Result<void> ScenePipeline::change_target(PublishTarget target, const OutputSettings& output,
                                          std::optional<AudioSettings> stream_audio, std::chrono::milliseconds limit) {
  if (!carrier_ || !demand_.live()) return fail("the stream is not running");
  if (auto moved = carrier_->change_target(target, limit); !moved)
    return fail(fmt::format("{} (the running stream goes on)", moved.message()));
  target_ = std::move(target);
  const bool same_sound = same_sound_input(stream_audio, stream_audio_);
  stream_audio_ = std::move(stream_audio);
  const bool same_output = output.width == output_.width && output.height == output_.height &&
                           output.fps == output_.fps && output.video_bitrate == output_.video_bitrate;
  if (same_output && same_sound) return success();
  output_ = output;
  canvas_width_ = or_if_zero(output.width, 1);
  canvas_height_ = or_if_zero(output.height, 1);
  fps_ = output.fps == 0 ? std::uint8_t{1} : output.fps;
  return rebuild();
}

Result<void> ScenePipeline::wait_until_on_air(std::chrono::milliseconds limit) {
  using namespace std::chrono_literals;
  const auto started = std::chrono::steady_clock::now();
  // The publish opens with the first picture: the ingest's own bound runs from there.
  auto until = started + limit;
  const auto picture_by = started + kFirstPictureLimit;
  bool pictured = false;
  bool told = false;
  while (carrier_) {
    const auto now = std::chrono::steady_clock::now();
    if (!pictured && carrier_->on_air_number() != 0) {
      pictured = true;
      until = std::max(until, now + limit);
    }
    if (!pictured) {
      if (now >= picture_by)
        return fail(fmt::format("the first composition gave no picture within {} s", kFirstPictureLimit.count()));
      if (!told && now - started >= 2s) {
        told = true;
        log::info(kTarget, "Go Live waits for the first picture: the machine is busy");
      }
    } else if (now >= until) {
      return success();  // a slow ingest: the health tells the rest
    }
    const auto step = std::clamp<std::chrono::steady_clock::duration>((pictured ? until : picture_by) - now, 1ms, 20ms);
    switch (carrier_->wait_until_settled(std::chrono::duration_cast<std::chrono::milliseconds>(step))) {
      case StreamCarrier::Phase::live:
        return success();
      case StreamCarrier::Phase::failed:
      case StreamCarrier::Phase::ended:
        return fail(carrier_->cause());
      default:
        break;
    }
    if (live_run_ended()) return fail(stream_end_cause());
  }
  // A publish that failed before the composition started was dropped by its rebuild.
  return fail(ended_cause_.empty() ? std::string("the stream is not running") : ended_cause_);
}

Result<void> ScenePipeline::stop_stream() {
  stream_ended_ = false;
  forget_retry();
  demand_.remove(PipelinePurpose::stream);
  stop_ffmpeg_child();
  stop_feeders();
  carrier_.reset();
  log::info(kTarget, "Pipeline stopped");
  if (wanted()) return rebuild();
  return success();
}

Result<void> ScenePipeline::abandon_stream() {
  forget_retry();
  demand_.remove(PipelinePurpose::stream);
  target_.reset();
  stream_stats_.reset();
  stop_ffmpeg_child();
  stop_feeders();
  carrier_.reset();
  if (wanted()) return rebuild();
  return success();
}

void ScenePipeline::attach_preview(PreviewSender preview) {
  // A running reader delivers to the new sender from its next picture on.
  preview_->attach(std::move(preview));
  demand_.add(PipelinePurpose::preview);
}

Result<void> ScenePipeline::start_preview(PreviewSender preview) {
  attach_preview(std::move(preview));
  // A stream's run has the branch already; a recording's alone is started
  // again with it.
  if (!demand_.live() || (running() && run_outputs_ && !run_outputs_->preview)) return rebuild();
  return success();
}

void ScenePipeline::stop_preview() {
  const bool was_preview_only = demand_.preview_only();
  preview_->detach();
  demand_.remove(PipelinePurpose::preview);
  if (was_preview_only) {
    if (wanted()) {
      // The recording still wants the programme; the new run holds no preview sender.
      if (auto rebuilt = rebuild(); !rebuilt)
        log::warn(kTarget, "Pipeline restart for the recording failed: {}", rebuilt.message());
      return;
    }
    stop_ffmpeg_child();
    stop_feeders();
  }
}

bool ScenePipeline::keeps_idle_recording_branch(const GraphOutputs& outputs) const {
  // Only a run composed at the output rate anyway: a preview alone is
  // composed at its own lower rate, which a recording could not take.
  return composition_fps(fps_, GraphOutputs{outputs.programme, outputs.preview, std::nullopt}) == fps_;
}

bool ScenePipeline::switch_recording_branch(const RecordingBranch& to) {
  if (!running() || rebuild_pending_ || !commands_ || !run_recording_switchable_ || !run_outputs_ ||
      !run_outputs_->recording || run_outputs_->recording->fps != to.fps)
    return false;
  if (auto sent = commands_->post(recording_branch_commands(to, canvas_width_, canvas_height_)); !sent) {
    log::warn(kTarget, "The running graph did not take the recording's branch ({}); rebuilding", sent.message());
    return false;
  }
  run_outputs_->recording = to;
  return true;
}

Result<void> ScenePipeline::attach_recording(RecordingFeed feed) {
  recording_ = feed;
  const RecordingBranch branch{feed.width, feed.height, feed.fps, true};
  // The reader takes pictures of the feed's size from here on: the first
  // come once the running graph took the commands.
  recording_outlet_->attach(std::move(feed));
  demand_.add(PipelinePurpose::recording);
  if (switch_recording_branch(branch)) return success();
  return rebuild();
}

Result<void> ScenePipeline::detach_recording() {
  if (!recording_) return success();
  recording_.reset();
  recording_outlet_->detach();
  demand_.remove(PipelinePurpose::recording);
  if (!wanted()) {
    stop_ffmpeg_child();
    stop_feeders();
    return success();
  }
  // A run that this demand would have made with a shut branch goes on with it shut.
  if (run_outputs_ && run_outputs_->programme == demand_.live() &&
      run_outputs_->preview == (demand_.live() || demand_.has(PipelinePurpose::preview)) &&
      keeps_idle_recording_branch(*run_outputs_) && switch_recording_branch(RecordingBranch{2, 2, fps_, false}))
    return success();
  return rebuild();
}

void ScenePipeline::shut_down() {
  demand_ = PipelineDemand{};
  recording_.reset();
  recording_outlet_->detach();
  preview_->detach();
  stop_ffmpeg_child();
  stop_feeders();
  carrier_.reset();
  log::info(kTarget, "Pipeline stopped");
}

bool ScenePipeline::live_run_ended() const {
  if (carrier_ && demand_.live()) {
    const StreamCarrier::Phase phase = carrier_->phase();
    if (phase == StreamCarrier::Phase::failed || phase == StreamCarrier::Phase::ended) return true;
  }
  return child_ && run_watch_ && run_watch_->live && run_watch_->ended.load() && !run_watch_->stopping.load();
}

std::string ScenePipeline::stream_end_cause() const {
  if (carrier_) {
    const StreamCarrier::Phase phase = carrier_->phase();
    if (phase == StreamCarrier::Phase::failed || phase == StreamCarrier::Phase::ended) return carrier_->cause();
  }
  if (!carrier_ && stream_ended_) return ended_cause_;
  return run_watch_ ? run_watch_->cause() : std::string();
}

StreamEnd ScenePipeline::stream_end() const {
  if (carrier_)
    if (auto end = carrier_->end()) return *end;
  if (!carrier_ && stream_ended_ && ended_end_) return *ended_end_;
  return {StreamEndCause::composition_ended,
          fmt::format("The stream ended: its composition's ffmpeg ended ({}).", run_watch_ ? run_watch_->cause() : "no error output")};
}

Result<void> ScenePipeline::apply_output_settings(const OutputSettings& output) {
  const std::uint32_t width = or_if_zero(output.width, 1);
  const std::uint32_t height = or_if_zero(output.height, 1);
  const std::uint8_t fps = output.fps == 0 ? std::uint8_t{1} : output.fps;
  // A save that leaves the canvas as it is changes nothing that runs.
  if (width == canvas_width_ && height == canvas_height_ && fps == fps_ && output_.width == width &&
      output_.height == height && output_.fps == fps)
    return success();
  canvas_width_ = width;
  canvas_height_ = height;
  fps_ = fps;
  output_.width = canvas_width_;
  output_.height = canvas_height_;
  output_.fps = fps_;
  if (wanted()) return rebuild();
  return success();
}

std::optional<AudioSettings> ScenePipeline::programme_sound() const {
  if (auto sound = programme_sound_of(sources_)) return sound;
  // A pipeline given no audio input of its own keeps the stream's.
  if (std::none_of(sources_.begin(), sources_.end(), [](const SceneSource& s) { return s.kind == SourceKind::audio_input; }))
    return stream_audio_;
  return std::nullopt;
}

Result<void> ScenePipeline::apply_sound() {
  // A run without the programme reads no sound.
  if (!running() || (run_outputs_ && !run_outputs_->programme)) return success();
  const std::optional<AudioSettings> sound = programme_sound();
  const bool reads_device = sound && sound->device_id && !sound->device_id->empty();
  if (same_sound_input(sound, run_sound_) && (run_sound_.has_value() == reads_device)) {
    if (!run_sound_) return success();
    const auto commands = audio::sound_chain_commands(*run_sound_, *sound);
    if (commands.empty()) return success();
    if (commands_) {
      // Not waited for: the answers come with the graph's next picture, and
      // a refusal found later rebuilds at the next placement.
      if (auto sent = commands_->post(commands); sent) {
        run_sound_ = sound;
        return success();
      } else {
        log::warn(kTarget, "The running graph did not take the programme's sound ({}); rebuilding", sent.message());
      }
    }
  }
  return rebuild();
}

void ScenePipeline::replace_source_audio(const std::string& source_id, const AudioSettings& audio) {
  edit_source(source_id, [&](SceneSource& s) { s.audio = audio; });
}

void ScenePipeline::replace_source_audio_filters(const std::string& source_id, const AudioFilters& filters) {
  edit_source(source_id, [&](SceneSource& s) { s.audio.filters = filters; });
}

bool ScenePipeline::holds_source(const std::string& source_id) const {
  return std::any_of(sources_.begin(), sources_.end(), [&](const SceneSource& s) { return s.id == source_id; });
}

bool ScenePipeline::edit_source(const std::string& source_id, const std::function<void(SceneSource&)>& edit) {
  auto it = std::find_if(sources_.begin(), sources_.end(), [&](const SceneSource& s) { return s.id == source_id; });
  if (it == sources_.end()) return false;
  edit(*it);
  return true;
}

}  // namespace orvex
