// The pipeline's own copies of the sources, changed by the source commands.
#include <fmt/format.h>

#include <algorithm>

#include "base/log.hpp"
#include "media/ffmpeg/ffmpeg_log.hpp"
#include "media/pipeline/scene_pipeline.hpp"

namespace orvex {

// True only when a copy was taken out of sources_; a receiver or feeder found without one is
// cleared away but does not count.
bool ScenePipeline::drop_source(const std::string& source_id) {
  receivers_.erase(source_id);
  if (auto feeder = feeders_.find(source_id); feeder != feeders_.end()) {
    // Raised before the erase, while the map entry still leads to the flag.
    feeder->second.stop->store(true);
    feeders_.erase(feeder);
  }
  return std::erase_if(sources_, [&](const SceneSource& s) { return s.id == source_id; }) > 0;
}

void ScenePipeline::remove_source(const std::string& source_id) {
  // A source the running graph does not draw (off air, or hidden under an
  // opaque one) leaves it as it is.
  const bool drawn = composes(source_id) && (!running() || std::find(run_drawn_.begin(), run_drawn_.end(),
                                                                     source_id) != run_drawn_.end());
  // Comes after drawn is worked out, because this takes away the copy and the receiver of that id.
  drop_source(source_id);
  if (!drawn || !wanted()) return;
  if (auto rebuilt = rebuild(); !rebuilt)
    log::warn(kPipelineLogTarget, "Pipeline rebuild after source removal failed: {}", rebuilt.message());
}

// Changes the first copy with this id and does not rebuild; false means either an unknown id or
// flags that already stood so.
bool ScenePipeline::set_source_activation(const std::string& source_id, bool preview_enabled, bool on_air_enabled) {
  for (SceneSource& s : sources_) {
    if (s.id != source_id) continue;
    const bool changed = s.preview_enabled != preview_enabled || s.on_air_enabled != on_air_enabled;
    s.preview_enabled = preview_enabled;
    s.on_air_enabled = on_air_enabled;
    return changed;
  }
  return false;
}

// Reorders the named copies among the places they already hold, so unnamed ones stay put: A, X, B
// with the order B, A has places 0 and 2 and becomes B, X, A.
bool ScenePipeline::apply_source_order(const std::vector<std::string>& scene_order) {
  auto named = [&](const SceneSource& s) {
    return std::find(scene_order.begin(), scene_order.end(), s.id) != scene_order.end();
  };
  std::vector<std::size_t> places;
  for (std::size_t i = 0; i < sources_.size(); ++i)
    if (named(sources_[i])) places.push_back(i);
  // The named copies in the scene's order; a copy held twice keeps both places.
  std::vector<SceneSource> moved;
  for (auto id = scene_order.begin(); id != scene_order.end(); ++id) {
    // An id listed twice counts at its first mention; otherwise its copies would be gathered again
    // and push later ones out of the places.
    if (std::find(scene_order.begin(), id, *id) != id) continue;
    for (const SceneSource& s : sources_)
      if (s.id == *id) moved.push_back(s);
  }
  bool changed = false;
  for (std::size_t k = 0; k < places.size() && k < moved.size(); ++k) {
    // Compared before the move below overwrites this place; moved holds copies, so nothing still
    // needed is lost.
    if (sources_[places[k]].id != moved[k].id) changed = true;
    sources_[places[k]] = std::move(moved[k]);
  }
  return changed;
}

bool ScenePipeline::set_source_transform(const std::string& source_id, const Transform& transform) {
  for (SceneSource& s : sources_) {
    if (s.id != source_id) continue;
    const bool changed = !(s.transform == transform);
    s.transform = transform;
    return changed;
  }
  return false;
}

// Without a receiver for this id the picture is dropped silently.
void ScenePipeline::start_with_picture(const std::string& source_id, const CaptureFrame& picture) {
  if (auto inlet = receivers_.find(source_id); inlet != receivers_.end()) inlet->second->remember(picture);
}

std::vector<std::string> ScenePipeline::frame_receiver_ids() const {
  std::vector<std::string> ids;
  for (const auto& [id, receiver] : receivers_) ids.push_back(id);
  return ids;
}

// When the pipeline is not wanted, the edit just stays in sources_ and this succeeds.
Result<void> ScenePipeline::show_edit() {
  if (wanted()) return rebuild();
  return success();
}

}  // namespace orvex
