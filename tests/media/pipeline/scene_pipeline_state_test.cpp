// How the pipeline's own state follows its operations; the started program
// is a stand-in that ends at once, since only the bookkeeping is looked at.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "media/pipeline/scene_pipeline.hpp"
#include "support/loopback_tcp.hpp"
#include "support/eventually.hpp"

namespace orvex {
namespace {

SceneSource source(std::string id, SourceKind kind = SourceKind::text) {
  SceneSource s;
  s.id = std::move(id);
  s.kind = kind;
  return s;
}

// The stand-in the pipeline runs now has ended (gone, or a zombie not yet
// reaped). A change beside a composition still running whose next one ended
// does not stand, so an edit is made only once the stand-in it replaces is
// over: otherwise its outcome races that stand-in's start.
bool stand_in_ended(const ScenePipeline& pipeline) {
  const auto pid = pipeline.child_pid();
  if (!pid) return true;
  return test::eventually([&] {
    std::ifstream stat("/proc/" + std::to_string(*pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
  }, std::chrono::seconds(10));
}

TEST(ScenePipelineState, CanvasDefaultsAtCreationAndZeroesLater) {
  ScenePipeline fresh(OutputSettings{}, "libx264");
  EXPECT_EQ(fresh.canvas_width(), 1920u);
  EXPECT_EQ(fresh.canvas_height(), 1080u);
  EXPECT_EQ(fresh.fps(), 30);
  EXPECT_EQ(fresh.output().video_bitrate, 6000u);
  EXPECT_EQ(fresh.output().encoder, "libx264");
  EXPECT_EQ(fresh.codec(), "libx264");

  OutputSettings zero;
  ASSERT_TRUE(fresh.apply_output_settings(zero));
  EXPECT_EQ(fresh.canvas_width(), 1u);
  EXPECT_EQ(fresh.canvas_height(), 1u);
  EXPECT_EQ(fresh.fps(), 1);
  EXPECT_EQ(fresh.output().fps, 1);
  EXPECT_FALSE(fresh.running());  // nothing was wanted, so nothing started
}

TEST(ScenePipelineState, UpsertKeepsPositionsAndMarksARebuildOnlyWhileWanted) {
  ScenePipeline pipeline(OutputSettings{}, "libx264");
  pipeline.set_program("true");
  ASSERT_TRUE(pipeline.set_sources({source("a"), source("b")}));
  SceneSource b2 = source("b");
  b2.name = "renamed";
  pipeline.upsert_source(b2);
  pipeline.upsert_source(source("c"));
  ASSERT_EQ(pipeline.sources().size(), 3u);
  EXPECT_EQ(pipeline.sources()[1].name, "renamed");
  EXPECT_EQ(pipeline.sources()[2].id, "c");
  EXPECT_FALSE(pipeline.rebuild_pending());

  auto [tx, rx] = make_preview_channel();
  ASSERT_TRUE(pipeline.start_preview(tx));
  EXPECT_TRUE(pipeline.preview_only());
  EXPECT_TRUE(pipeline.running());
  auto pid = pipeline.child_pid();
  pipeline.upsert_source(source("d"));
  EXPECT_TRUE(pipeline.rebuild_pending());
  EXPECT_EQ(pipeline.child_pid(), pid);  // upsert never rebuilds
  ASSERT_TRUE(stand_in_ended(pipeline));
  ASSERT_TRUE(pipeline.rebuild());
  EXPECT_FALSE(pipeline.rebuild_pending()) << "a rebuild shows every change";
  pid = pipeline.child_pid();

  ASSERT_TRUE(stand_in_ended(pipeline));
  ASSERT_TRUE(pipeline.set_sources({source("x")}));
  EXPECT_FALSE(pipeline.rebuild_pending());
  EXPECT_NE(pipeline.child_pid(), pid);  // set_sources rebuilds while wanted

  AudioSettings audio;
  audio.device_id = "mic";
  pipeline.replace_source_audio("x", audio);
  EXPECT_EQ(pipeline.sources()[0].audio.device_id, "mic");
  AudioFilters filters;
  filters.limiter = true;
  pipeline.replace_source_audio_filters("x", filters);
  EXPECT_TRUE(pipeline.sources()[0].audio.filters.limiter);

  pipeline.stop_preview();
  EXPECT_FALSE(pipeline.preview_only());
  EXPECT_FALSE(pipeline.running());
}

TEST(ScenePipelineState, StreamStartSetsTheCanvasFromTheOutputAndStopWithoutPreviewGoesIdle) {
  ScenePipeline pipeline(OutputSettings{}, "libx264");
  pipeline.set_program("true");
  OutputSettings out;
  out.width = 1280;
  out.height = 0;
  out.fps = 0;
  // An ingest that takes the connection and never answers keeps the publish
  // connecting while the bookkeeping is read (a refused one could have
  // ended the stream already on a busy machine).
  auto silent_ingest = test::LoopbackListener::open();
  ASSERT_TRUE(silent_ingest) << silent_ingest.message();
  const std::string url = "rtmp://127.0.0.1:" + std::to_string(silent_ingest->port()) + "/live";
  ASSERT_TRUE(pipeline.start_stream(*PublishTarget::check({"t", url, "k", std::nullopt}), out, std::nullopt));
  EXPECT_TRUE(pipeline.live());
  EXPECT_TRUE(pipeline.running());
  EXPECT_EQ(pipeline.canvas_width(), 1280u);
  EXPECT_EQ(pipeline.canvas_height(), 1u);
  EXPECT_EQ(pipeline.fps(), 1);

  ASSERT_TRUE(pipeline.stop_stream());
  EXPECT_FALSE(pipeline.live());
  EXPECT_FALSE(pipeline.running());
  EXPECT_TRUE(pipeline.feeders().empty());
}

TEST(ScenePipelineState, ARebuildAfterTheLiveFfmpegEndedGoesOnWithoutTheStream) {
  using namespace std::chrono_literals;
  ScenePipeline pipeline(OutputSettings{}, "libx264");
  pipeline.set_program("true");
  auto [tx, rx] = make_preview_channel();
  ASSERT_TRUE(pipeline.start_preview(tx));
  ASSERT_TRUE(stand_in_ended(pipeline));
  ASSERT_TRUE(pipeline.start_stream(*PublishTarget::check({"t", "rtmp://127.0.0.1:1/live", "k", std::nullopt}), OutputSettings{},
                                    std::nullopt));
  // The stand-in ends at once, as a live ffmpeg whose publish fails would.
  ASSERT_TRUE(test::eventually([&] { return pipeline.stream_ended_by_itself(); }, 5s));
  const auto pid = pipeline.child_pid();

  ASSERT_TRUE(pipeline.rebuild());
  EXPECT_FALSE(pipeline.live());
  EXPECT_TRUE(pipeline.preview_only());  // the preview still wants a pipeline
  EXPECT_NE(pipeline.child_pid(), pid);
  EXPECT_TRUE(pipeline.stream_ended_by_itself());  // until the stream is stopped or started

  ASSERT_TRUE(pipeline.stop_stream());
  EXPECT_FALSE(pipeline.stream_ended_by_itself());
  pipeline.stop_preview();
  EXPECT_FALSE(pipeline.running());
}

// A scene's new order fills the places its sources hold in the pipeline's
// list; sources of other scenes keep their places.
TEST(ScenePipelineState, ASceneOrderRefillsOnlyThePlacesOfItsSources) {
  struct Case {
    std::vector<std::string> list;
    std::vector<std::string> scene_order;
    std::vector<std::string> result;
    bool changed;
  };
  const Case cases[] = {
      {{"a", "b", "c"}, {"c", "a", "b"}, {"c", "a", "b"}, true},
      {{"a", "x", "b"}, {"b", "a"}, {"b", "x", "a"}, true},
      {{"a", "x", "b"}, {"a", "b"}, {"a", "x", "b"}, false},
      {{"a", "b"}, {"y", "b", "z", "a"}, {"b", "a"}, true},
      {{"a", "b"}, {}, {"a", "b"}, false},
      {{"a", "a", "b"}, {"b", "a", "a"}, {"b", "a", "a"}, true},
  };
  for (const auto& c : cases) {
    ScenePipeline pipeline(OutputSettings{}, "libx264");
    std::vector<SceneSource> list;
    for (const auto& id : c.list) list.push_back(source(id));
    ASSERT_TRUE(pipeline.set_sources(list));
    EXPECT_EQ(pipeline.apply_source_order(c.scene_order), c.changed);
    std::vector<std::string> got;
    for (const auto& s : pipeline.sources()) got.push_back(s.id);
    EXPECT_EQ(got, c.result);
    EXPECT_FALSE(pipeline.rebuild_pending()) << "no pipeline wanted, nothing due";
  }
}

// An edit of the copies rebuilds a running pipeline at once, whatever it runs
// for (a preview, a recording), and nothing while none is wanted.
TEST(ScenePipelineState, AnEditRebuildsARunningPipelineAtOnce) {
  ScenePipeline pipeline(OutputSettings{}, "libx264");
  pipeline.set_program("true");
  ASSERT_TRUE(pipeline.set_sources({source("a"), source("b")}));
  EXPECT_TRUE(pipeline.set_source_transform("a", {0.5f, 0, 0.5f, 0.5f, 0, 1}));
  EXPECT_FALSE(pipeline.set_source_transform("a", {0.5f, 0, 0.5f, 0.5f, 0, 1}));
  EXPECT_FALSE(pipeline.set_source_transform("nope", {0, 0, 1, 1, 0, 1}));
  ASSERT_TRUE(pipeline.show_edit());
  EXPECT_EQ(pipeline.rebuild_count(), 0u);

  auto [tx, rx] = make_preview_channel();
  ASSERT_TRUE(pipeline.start_preview(tx));
  const std::uint64_t previewing = pipeline.rebuild_count();
  ASSERT_TRUE(stand_in_ended(pipeline));
  ASSERT_TRUE(pipeline.show_edit());
  EXPECT_EQ(pipeline.rebuild_count(), previewing + 1);
  EXPECT_FALSE(pipeline.rebuild_pending());

  auto [rec_tx, rec_rx] = make_recording_channel();
  ASSERT_TRUE(stand_in_ended(pipeline));
  ASSERT_TRUE(pipeline.attach_recording(RecordingFeed{rec_tx, std::make_shared<RecordingStats>(), 64, 36, 5}));
  const std::uint64_t recording = pipeline.rebuild_count();
  ASSERT_TRUE(stand_in_ended(pipeline));
  ASSERT_TRUE(pipeline.show_edit());
  EXPECT_EQ(pipeline.rebuild_count(), recording + 1);
  EXPECT_FALSE(pipeline.rebuild_pending());
  (void)pipeline.detach_recording();
  pipeline.stop_preview();
}

}  // namespace
}  // namespace orvex
