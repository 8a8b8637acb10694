// Stream commands: going live, stopping, the stream's status and the checks
// of a destination.
#include <fmt/format.h>

#include "app/commands/command_families.hpp"
#include "app/shell/events.hpp"
#include "app/watch/stream_end_watch.hpp"
#include "base/log.hpp"
#include "media/ffmpeg/ffmpeg_location.hpp"
#include "media/engine/media_engine.hpp"
#include "media/publish/ingest_peer.hpp"
#include "media/publish/publish_target_rule.hpp"
#include "media/publish/stream_dry_run.hpp"
#include "state/state_file.hpp"
#include "state/stream_keys.hpp"

namespace orvex {
namespace {

constexpr std::string_view kTarget = log::kProgramLogTarget;
constexpr std::string_view kAlreadyLive = "Already live to this address";

// `target` as it came with a command (which carries no mark of how its url
// is kept), with its url marked kept protected where the stored settings
// keep it so, or it holds one of their keys: it is then masked wherever it
// is shown as it is when stored.
RtmpTarget marked_as_stored(const SharedState& shared, const RtmpTarget& target) {
  RtmpTarget marked = target;
  shared.app_state->read([&](const AppState& s) {
    mark_url_kept_protected(s.settings, marked);
    return true;
  });
  return marked;
}

// A stream runs (not one that ended by itself and waits to be settled) and
// publishes to the very address of `target`.
bool already_live_to(const MediaEngine& engine, const PublishTarget& target) {
  if (!engine.stream_status().live || engine.stream_ended_by_itself() || !engine.stream_target()) return false;
  auto running = PublishTarget::check(*engine.stream_target());
  return running && running->address() == target.address();
}

// Only a target that cannot work or is unsafe is refused here (another
// protocol, no host, control characters, spaces that would read as options);
// the provider notes are validate_stream_target's. The url is logged only
// once it passed that check, and always with a key carried in it masked, as
// in the event. Going live again to the address already live changes
// nothing: its answer says so (the running stream goes on untouched, and no
// "stream:started" is sent for it); a move to another address goes on to the
// engine. Answers null for a stream started or moved.
Result<JsonValue> start_stream(MediaEngine& engine, app::EventEmitter& events, const SharedState& shared,
                               const RtmpTarget& target) {
  auto checked = PublishTarget::check(marked_as_stored(shared, target));
  if (checked) log::info(kTarget, "Starting stream → {}", checked->shown_url());
  if (checked && already_live_to(engine, *checked)) {
    log::info(kTarget, "{}", kAlreadyLive);
    return JsonValue(std::string(kAlreadyLive));
  }
  Result<void> started = checked ? engine.start_stream(*checked) : Result<void>(checked.error());
  if (!started) {
    log::error(kTarget, "Stream start failed: {}", started.message());
    return started.error();
  }
  emit_event(events, "stream:started", JsonValue(checked->shown_url()));
  return JsonValue(nullptr);
}

// "stream:stopped" every time, with what this stop really ended: the live
// stream it ended (End Stream), the end of a stream that had ended by
// itself and was not told yet (its own cause), or null when nothing was
// live (also after an end by itself that was told already).
void stop_stream(MediaEngine& engine, app::EventEmitter& events) {
  log::info(kTarget, "Stopping stream");
  const std::optional<StreamEnd> untold = engine.take_stream_end();
  const bool was_live = !untold && engine.stream_status().live;
  if (!untold) engine.stop_stream();
  JsonValue payload = nullptr;
  if (untold)
    payload = stream_end_payload(*untold);
  else if (was_live)
    payload = stream_end_payload(ended_by_user());
  emit_event(events, "stream:stopped", payload);
}

CompactJson get_stream_status(const MediaEngine& engine) { return {stream_status_json(engine.stream_status())}; }
// While a change-over holds the engine the counters still move: they are
// read as they are, not answered from before it began.
CompactJson get_stream_status_while_held(const MediaEngine& engine) {
  return {stream_status_json(engine.stream_status_while_held())};
}

// The offline check, then, for an RTMPS ingest, its certificate: one TLS
// handshake and nothing sent. An ingest that cannot be reached is the dry
// run's matter.
Result<std::string> validate_stream_target(const SharedState& shared, const RtmpTarget& target) {
  auto answer = check_stream_target(target);
  if (!answer) return answer;
  auto publish = PublishTarget::check(marked_as_stored(shared, target), TargetRule::full);
  if (!publish) return std::move(publish).error();
  if (auto peer = check_ingest_peer(*publish); !peer) return peer.error();
  return answer;
}

// The target check's refusals (a dry run is a check of its own).
Result<std::string> stream_dry_run(const SharedState& shared, const RtmpTarget& target) {
  auto publish = PublishTarget::check(marked_as_stored(shared, target), TargetRule::full);
  if (!publish) return std::move(publish).error();
  // The key goes out only to an ingest that proved who it is.
  if (auto peer = check_ingest_peer(*publish); !peer) return peer.error();
  // The studio's own publish carries the address; ffmpeg only encodes.
  const std::string ffmpeg = find_ffmpeg();
  auto outcome = run_stream_dry_run(ffmpeg, *publish);
  if (!outcome) return std::move(outcome).error();
  return judge_dry_run(*outcome, *publish);
}

}  // namespace

namespace {

constexpr ArgSpec kRtmpTarget[] = {{"target", ArgType::rtmp_target}};

}  // namespace

std::span<const CommandSpec> stream_commands() {
  static constexpr CommandSpec kRows[] = {
      command_row<start_stream>("start_stream", kRtmpTarget, EngineUse::write),
      command_row<stop_stream>("stop_stream", {}, EngineUse::write),
      poll_row<get_stream_status, get_stream_status_while_held>("get_stream_status", {}),
      command_row<validate_stream_target>("validate_stream_target", kRtmpTarget, EngineUse::none, Lane::slow),
      command_row<stream_dry_run>("stream_dry_run", kRtmpTarget, EngineUse::none, Lane::slow),
  };
  return kRows;
}

}  // namespace orvex
