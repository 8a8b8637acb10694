// The one target rule: what a stream's start refuses, what the target check
// refuses on top of it, with the same texts; and that nothing which
// publishes can be given a destination the rule has not passed.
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
concept StartsDryRun = requires(T t) { run_stream_dry_run("ffmpeg", t); };
static_assert(StartsEngine<PublishTarget> && !StartsEngine<RtmpTarget> && !StartsEngine<std::string>);
static_assert(StartsPipeline<PublishTarget> && !StartsPipeline<RtmpTarget> && !StartsPipeline<std::string>);
static_assert(StartsDryRun<PublishTarget> && !StartsDryRun<RtmpTarget> && !StartsDryRun<std::string>);
static_assert(std::is_constructible_v<CarrierOptions, PublishTarget>);
static_assert(!std::is_constructible_v<CarrierOptions, RtmpTarget> && !std::is_constructible_v<CarrierOptions, std::string>);

TEST(PublishTarget, RefusesOnlyWhatCannotWorkOrIsUnsafeAndTheCheckAlsoTheProvidersHabits) {
  struct Case {
    std::string url;
    std::string key;
    std::string error;       // the start's refusal; empty: accepted
    std::string full_error;  // the target check's; "same": as the start's
  };
  const std::vector<Case> cases = {
      {"rtmp://live.example.com/app", "abcdefgh", "", "same"},
      {"rtmps://live.example.com:443/app", "k", "", "Stream key appears too short"},  // the provider's matter
      {"rtmp://127.0.0.1:1935/live/key-in-the-address", "", "", "Stream key is required"},  // so is an empty one
      {"  rtmp://h/app  ", "  -starts-with-a-dash  ", "", "same"},  // never first in the address
      {"rtmp://user:pass@[::1]:1935/app", "key?bandwidthtest=true", "", "same"},
      {"", "key", "RTMP URL is required", "same"},
      {"   ", "", "RTMP URL is required", "same"},
      {"file:///tmp/out.flv", "key", "RTMP URL must start with rtmp:// or rtmps://", "same"},
      {"file:///tmp/out.flv", "", "RTMP URL must start with rtmp:// or rtmps://", "Stream key is required"},
      {"RTMP://h/app", "key", "RTMP URL must start with rtmp:// or rtmps://", "same"},
      {"-rtmp://h/app", "key", "RTMP URL must start with rtmp:// or rtmps://", "same"},
      {"-y", "/tmp/overwritten.flv", "RTMP URL must start with rtmp:// or rtmps://", "same"},
      {"rtmp:///app", "key", "RTMP URL has no host", "Stream key appears too short"},
      {"rtmp:///app", "longer_key", "RTMP URL has no host", "same"},
      {"rtmp://:1935/app", "key", "RTMP URL has no host", "Stream key appears too short"},
      {"rtmp://user@/app", "longer_key", "RTMP URL has no host", "same"},
      {"rtmp://h/app\nX", "longer_key", "RTMP URL contains control characters or spaces", "same"},
      {"rtmp://h/app live=1", "longer_key", "RTMP URL contains control characters or spaces", "same"},
      {"rtmp://h/app", "longer_key\r\n", "", "same"},  // trimmed
      {"rtmp://h/app", "ke\ty_long", "Stream key contains control characters or spaces", "same"},
      {"rtmp://h/app", "key conn=S:x", "Stream key contains control characters or spaces", "same"},
      {"rtmp://h/app", std::string("ke\0y_long", 9), "Stream key contains control characters or spaces", "same"},
  };
  for (const Case& c : cases) {
    const RtmpTarget target{"label", c.url, c.key, std::nullopt};
    auto checked = PublishTarget::check(target);
    EXPECT_EQ(checked ? std::string() : checked.message(), c.error) << c.url << " / " << c.key;
    const std::string full = c.full_error == "same" ? c.error : c.full_error;
    auto strict = PublishTarget::check(target, TargetRule::full);
    EXPECT_EQ(strict ? std::string() : strict.message(), full) << c.url << " / " << c.key;
    // The target check's answer refuses with the same text.
    auto answer = check_stream_target(target);
    EXPECT_EQ(answer ? std::string() : answer.message(), full) << c.url << " / " << c.key;
  }
}

TEST(PublishTarget, CarriesTheSavedDestinationItsAddressAndWhatToMask) {
  struct Case {
    std::string url;
    std::string key;
    std::string address;
    std::string secret;
    std::string host;
    std::uint16_t port;
    std::vector<std::string> secrets;
    std::string shown;
  };
  const Case cases[] = {
      {" rtmp://h/live/ ", " //abc123 ", "rtmp://h/live/abc123", "abc123", "h", 1935, {"abc123"}, " rtmp://h/live/ "},
      {"rtmp://h/live/abc123", "", "rtmp://h/live/abc123", "abc123", "h", 1935, {"abc123"}, "rtmp://h/live/****"},
      {"rtmps://live.twitch.tv", "abc123", "rtmps://live.twitch.tv/app/abc123", "abc123", "live.twitch.tv", 443,
       {"abc123"}, "rtmps://live.twitch.tv"},
      {"rtmps://u:p@[::1]:8443/live", "abc123", "rtmps://u:p@[::1]:8443/live/abc123", "abc123", "::1", 8443,
       {"abc123"}, "rtmps://****:****@[::1]:8443/live"},
      // An earlier key left in the path, the user-info and a short query value: each masked by its place,
      // and the long ones wherever they stand.
      {"rtmp://streamer:pass_77@h/live/old_key_88?x=1", "abc123", "rtmp://streamer:pass_77@h/live/old_key_88?x=1/abc123",
       "abc123", "h", 1935, {"abc123", "streamer", "pass_77", "old_key_88"}, "rtmp://****:****@h/live/****?x=****"},
      {"rtmp://h:99999/live", "abc123", "rtmp://h:99999/live/abc123", "abc123", "h", 1935, {"abc123"},
       "rtmp://h:99999/live"},
      {"rtmp://h/live?token=tok1&auth=abc123", "abc123", "rtmp://h/live?token=tok1&auth=abc123/abc123", "abc123", "h",
       1935, {"abc123", "tok1"}, "rtmp://h/live?token=****&auth=****"},
  };
  for (const Case& c : cases) {
    auto checked = PublishTarget::check({"label", c.url, c.key, std::nullopt});
    ASSERT_TRUE(checked) << c.url << ": " << checked.message();
    EXPECT_EQ(checked->saved().url, c.url);
    EXPECT_EQ(checked->saved().stream_key, c.key);
    EXPECT_EQ(checked->address(), c.address) << c.url;
    EXPECT_EQ(checked->secret(), c.secret) << c.url;
    EXPECT_EQ(checked->host(), c.host) << c.url;
    EXPECT_EQ(checked->port(), c.port) << c.url;
    EXPECT_EQ(checked->secure(), c.url.find("rtmps://") != std::string::npos) << c.url;
    EXPECT_EQ(checked->secrets(), c.secrets) << c.url;
    EXPECT_EQ(checked->shown_url(), c.shown) << c.url;
  }
  // A text that holds the address whole masks it by its places, the short credentials too.
  auto checked = PublishTarget::check({"label", "rtmp://u:p@h/app/s1?e=9", "abc123", std::nullopt});
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->masked("open rtmp://u:p@h/app/s1?e=9/abc123 failed: e=9 p abc123"),
            "open rtmp://****:****@h/app/****?e=**** failed: e=9 p ****");
}

// A url kept protected in which the rule finds no credential (an old key as
// its application): shown with its path after the host masked, the address
// so wherever it stands whole, and the path among the secrets masked in the
// library's own words. Unmarked, the same url shows as the rule masks it.
TEST(PublishTarget, AUrlKeptProtectedWithoutACredentialIsShownWithItsPathMasked) {
  RtmpTarget saved{"label", "rtmp://h:1935/OLDkey_61", "NEWkey_62", std::nullopt};
  saved.url_kept_protected = true;
  auto kept = PublishTarget::check(saved);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->url_mask(), UrlMask::path_too);
  EXPECT_EQ(kept->shown_url(), "rtmp://h:1935/****");
  EXPECT_EQ(kept->secrets(), (std::vector<std::string>{"NEWkey_62", "OLDkey_61"}));
  EXPECT_EQ(kept->masked("open rtmp://h:1935/OLDkey_61/NEWkey_62: the ingest refused the application \"OLDkey_61\""),
            "open rtmp://h:1935/****: the ingest refused the application \"****\"");
  saved.url_kept_protected = false;
  auto unmarked = PublishTarget::check(saved);
  ASSERT_TRUE(unmarked);
  EXPECT_EQ(unmarked->shown_url(), "rtmp://h:1935/OLDkey_61");
}

// The parts known to hold an earlier key (its application beside a value the
// rule masks, its host's name) are masked as the credentials are: in the url
// shown, in the address wherever it stands whole, and as secrets in the
// library's own words.
TEST(PublishTarget, ThePartsOfAUrlThatHeldAnEarlierKeyAreMaskedWhereverItIsShown) {
  RtmpTarget saved{"label", "rtmp://OLDkey-63.ingest.example:1936/OLDkey_64?region=eu", "NEWkey_65", std::nullopt};
  saved.url_kept_protected = true;
  saved.url_parts_kept_secret = UrlMask::host_and_path;
  auto kept = PublishTarget::check(saved);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->shown_url(), "rtmp://****:1936/****?region=****");
  EXPECT_EQ(kept->secrets(),
            (std::vector<std::string>{"NEWkey_65", "OLDkey-63.ingest.example", "OLDkey_64"}));
  EXPECT_EQ(kept->masked("open " + kept->address() + ": cannot resolve OLDkey-63.ingest.example, app OLDkey_64"),
            "open rtmp://****:1936/****?region=****: cannot resolve ****, app ****");
}

}  // namespace
}  // namespace orvex
