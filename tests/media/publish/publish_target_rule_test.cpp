// What a stream's start refuses, and what it leaves to the target check; and
// that nothing which publishes can be given a destination the rule has not
// passed.
#include "media/publish/publish_target_rule.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "media/engine/media_engine.hpp"
#include "media/pipeline/scene_pipeline.hpp"
#include "media/publish/stream_carrier.hpp"
#include "media/publish/stream_dry_run.hpp"

namespace orvex {
namespace {

// Only the checking factory makes a PublishTarget: no conversion from a saved
// destination or an address, and every way to an ingest takes the checked type.
static_assert(!std::is_constructible_v<PublishTarget, RtmpTarget>);
static_assert(!std::is_constructible_v<PublishTarget, std::string>);
static_assert(!std::is_default_constructible_v<PublishTarget>);
template <class T>
concept StartsEngine = requires(MediaEngine& e, T t) { e.start_stream(t); };
template <class T>
concept StartsPipeline = requires(ScenePipeline& p, T t, OutputSettings o) { p.start_stream(t, o, std::nullopt); };
template <class T>
concept StartsDryRun = requires(T t) {
  run_stream_dry_run("ffmpeg", t);
  dry_run_args(t);
};
static_assert(StartsEngine<PublishTarget> && !StartsEngine<RtmpTarget> && !StartsEngine<std::string>);
static_assert(StartsPipeline<PublishTarget> && !StartsPipeline<RtmpTarget> && !StartsPipeline<std::string>);
static_assert(StartsDryRun<PublishTarget> && !StartsDryRun<RtmpTarget> && !StartsDryRun<std::string>);
static_assert(std::is_constructible_v<CarrierOptions, PublishTarget>);
static_assert(!std::is_constructible_v<CarrierOptions, RtmpTarget> && !std::is_constructible_v<CarrierOptions, std::string>);

TEST(PublishTarget, RefusesOnlyWhatCannotWorkOrIsUnsafe) {
  struct Case {
    std::string url;
    std::string key;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"rtmp://live.example.com/app", "abcdefgh", ""},
      {"rtmps://live.example.com:443/app", "k", ""},               // a short key is the provider's matter
      {"rtmp://127.0.0.1:1935/live/key-in-the-address", "", ""},  // so is an empty one
      {"  rtmp://h/app  ", "  -starts-with-a-dash  ", ""},         // never first in the address
      {"rtmp://user:pass@[::1]:1935/app", "key?bandwidthtest=true", ""},
      {"", "key", "RTMP URL is required"},
      {"   ", "key", "RTMP URL is required"},
      {"file:///tmp/out.flv", "key", "RTMP URL must start with rtmp:// or rtmps://"},
      {"RTMP://h/app", "key", "RTMP URL must start with rtmp:// or rtmps://"},
      {"-rtmp://h/app", "key", "RTMP URL must start with rtmp:// or rtmps://"},
      {"-y", "/tmp/overwritten.flv", "RTMP URL must start with rtmp:// or rtmps://"},
      {"rtmp:///app", "key", "RTMP URL has no host"},
      {"rtmp://:1935/app", "key", "RTMP URL has no host"},
      {"rtmp://user@/app", "key", "RTMP URL has no host"},
      {"rtmp://h/app\nX", "key", "RTMP URL contains control characters or spaces"},
      {"rtmp://h/app live=1", "key", "RTMP URL contains control characters or spaces"},
      {"rtmp://h/app", "key\r\n", ""},  // trimmed
      {"rtmp://h/app", "ke\ty", "Stream key contains control characters or spaces"},
      {"rtmp://h/app", "key conn=S:x", "Stream key contains control characters or spaces"},
      {"rtmp://h/app", std::string("ke\0y", 4), "Stream key contains control characters or spaces"},
  };
  for (const Case& c : cases) {
    auto checked = PublishTarget::check({"label", c.url, c.key, std::nullopt});
    if (c.error.empty())
      EXPECT_TRUE(checked) << c.url << " / " << c.key << ": " << checked.message();
    else
      EXPECT_EQ(checked ? std::string("accepted") : checked.message(), c.error) << c.url << " / " << c.key;
  }
}

TEST(PublishTarget, CarriesTheSavedDestinationItsAddressAndWhatToMask) {
  struct Case {
    std::string url;
    std::string key;
    std::string address;
    std::string secret;
  };
  const Case cases[] = {
      {" rtmp://h/live/ ", " //abc123 ", "rtmp://h/live/abc123", "abc123"},
      {"rtmp://h/live/abc123", "", "rtmp://h/live/abc123", "abc123"},
      {"rtmps://live.twitch.tv", "abc123", "rtmps://live.twitch.tv/app/abc123", "abc123"},
  };
  for (const Case& c : cases) {
    auto checked = PublishTarget::check({"label", c.url, c.key, std::nullopt});
    ASSERT_TRUE(checked) << c.url << ": " << checked.message();
    EXPECT_EQ(checked->saved().url, c.url);
    EXPECT_EQ(checked->saved().stream_key, c.key);
    EXPECT_EQ(checked->address(), c.address) << c.url;
    EXPECT_EQ(checked->secret(), c.secret) << c.url;
    EXPECT_EQ(dry_run_args(*checked).back(), c.address);
  }
}

}  // namespace
}  // namespace orvex
