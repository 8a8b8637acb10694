// The publish address, the key as it stands in it (the key field or carried
// in the url's path or query), its mask, and the move of a carried key into
// the key field.
#include "media/publish/publish_address.hpp"

#include <gtest/gtest.h>

#include "media/ffmpeg/secret_mask.hpp"

namespace orvex {
namespace {

TEST(PublishAddress, BuiltFromTheTrimmedUrlAndKey) {
  struct Case {
    std::string url, key, expected;
  } cases[] = {
      {"rtmp://127.0.0.1:1935/live", "abc", "rtmp://127.0.0.1:1935/live/abc"},
      {"  rtmp://host/live///  ", "  //abc ", "rtmp://host/live/abc"},
      {"rtmp://host/live", "", "rtmp://host/live"},
      {"rtmp://host/live", "   ", "rtmp://host/live"},
      {"rtmp://host/live/abc", "abc", "rtmp://host/live/abc"},
      {"rtmp://host/live/abc/", "/abc", "rtmp://host/live/abc"},
      {"rtmp://host/liveabc", "abc", "rtmp://host/liveabc/abc"},
      {"rtmp://LIVE.TWITCH.TV", "k", "rtmp://LIVE.TWITCH.TV/app/k"},
      {"rtmps://ingest.global-contribute.live-video.net:443/", "k",
       "rtmps://ingest.global-contribute.live-video.net:443/app/k"},
      {"rtmp://live.twitch.tv/app/", "k", "rtmp://live.twitch.tv/app/k"},
      {"rtmp://example.com/App", "k", "rtmp://example.com/App/k"},
      {"\u00a0rtmp://host/live\u3000", "k", "rtmp://host/live/k"},
      // A query with an empty "key=" takes the key there (a key moved out of the query).
      {"rtmp://host/live/name?key=", "k", "rtmp://host/live/name?key=k"},
      {"rtmp://host/live?a=1&key=&b=2", "k", "rtmp://host/live?a=1&key=k&b=2"},
      {"rtmp://host/live?key=given", "k", "rtmp://host/live?key=given/k"},
      {"rtmp://host/live?monkey=", "k", "rtmp://host/live?monkey=/k"},
  };
  for (const auto& c : cases) {
    RtmpTarget t;
    t.url = c.url;
    t.stream_key = c.key;
    EXPECT_EQ(build_publish_address(t), c.expected) << c.url << " + " << c.key;
  }
  EXPECT_EQ(publish_stream_key(" /sk_1 "), "sk_1");
}

TEST(SecretMask, EveryOccurrenceIsHidden) {
  EXPECT_EQ(mask_secret("a/KEY: x KEY", "KEY"), "a/****: x ****");
  EXPECT_EQ(mask_secret("KEYKEY", "KEY"), "********");
  EXPECT_EQ(mask_secret("nothing here", "KEY"), "nothing here");
  EXPECT_EQ(mask_secret("empty secret", ""), "empty secret");
}

TEST(SecretMask, TheKeyAsFfmpegPrintsItAndAKeyTypedIntoTheUrl) {
  // ffmpeg prints control characters other than backspace, tab and the line
  // breaks as "?"; a line break splits the key over two lines.
  struct Case {
    std::string key, line, expected;
  } cases[] = {
      {"ab\x01" "cd", "rtmp://h/app/ab?cd: Connection refused", "rtmp://h/app/****: Connection refused"},
      {"k\x1fy\x7f\xff", "rtmp://h/app/k?y\x7f\xff: x", "rtmp://h/app/****: x"},
      {"tab\tkey", "rtmp://h/app/tab\tkey: x", "rtmp://h/app/****: x"},
      {"first\nsecond", "rtmp://h/app/first", "rtmp://h/app/****"},
      {"first\nsecond", "second: Connection refused", "****: Connection refused"},
      {"ab\ncdefg", "rtmp://h/app/ab", "rtmp://h/app/ab"},  // too short a piece to mask alone
  };
  for (const auto& c : cases) EXPECT_EQ(mask_secret(c.line, c.key), c.expected) << c.line;

  struct Target {
    std::string url, key, secret;
  } targets[] = {
      {"rtmp://h/live", " sk_1 ", "sk_1"},
      {"rtmp://h/live/sk_typed", "", "sk_typed"},
      {"rtmp://h:1935/live/sub/sk_typed/", "  ", "sk_typed"},
      {"rtmp://h/live", "", ""},
      {"rtmp://h/live/", "", ""},
      {"rtmp://h", "", ""},
      {"rtmp://live.twitch.tv/sk_typed", "", "sk_typed"},  // the provider's "/app" is added after it
      {"rtmp://live.twitch.tv/x/sk_typed/", "", "sk_typed"},
      {"rtmp://live.twitch.tv/app/sk_typed", "", "sk_typed"},
      {"rtmp://live.twitch.tv/app", "", ""},
      {"rtmp://live.twitch.tv", "", ""},
      {"rtmp://h/live?key=sk_query", "", "sk_query"},
      {" rtmp://h/live/name?a=1&key=sk_query&b=2 ", "", "sk_query"},
      {"rtmp://h/live/name?key=", "", "name"},  // no value: the path's last part
      {"rtmp://h/live?monkey=x", "", ""},
      {"rtmp://h/live/sk_path?x=1", "", "sk_path"},
      {"rtmp://h/live?key=sk_query", "sk_field", "sk_field"},
  };
  for (const auto& t : targets) {
    RtmpTarget target;
    target.url = t.url;
    target.stream_key = t.key;
    EXPECT_EQ(publish_secret(target), t.secret) << t.url;
  }
}

// Where a key typed into the url is moved into the key field: only when the
// publish address stays exactly as it was.
TEST(MoveKeyOutOfUrl, OnlyWhereThePublishAddressStaysTheSameOrIsMended) {
  struct Case {
    const char* url;
    const char* key;
    const char* moved_url;  // null: left as it is
    const char* moved_key;
  };
  const Case cases[] = {
      {"rtmp://ingest.example/live/sk_1", "", "rtmp://ingest.example/live", "sk_1"},
      {" rtmp://ingest.example/live/sk_1// ", "  ", "rtmp://ingest.example/live", "sk_1"},
      {"rtmps://ingest.example:443/app/inst/sk_2", "", "rtmps://ingest.example:443/app/inst", "sk_2"},
      {"rtmp://live.twitch.tv/app/live_3", "", "rtmp://live.twitch.tv/app", "live_3"},
      {"rtmp://ingest.example/live", "", nullptr, nullptr},           // the application alone
      {"rtmp://ingest.example/", "", nullptr, nullptr},
      {"rtmp://ingest.example/live/sk_1", "sk_given", nullptr, nullptr},  // the key field is used
      // The provider's "/app" would land after the key: the split also mends the address.
      {"rtmp://live.twitch.tv/live_4", "", "rtmp://live.twitch.tv", "live_4"},
      {"rtmp://live.twitch.tv/x/live_5/", "", "rtmp://live.twitch.tv/x", "live_5"},
      {"rtmp://live.twitch.tv", "", nullptr, nullptr},
      {"", "", nullptr, nullptr},
      // The query's key: "key=" stays, so the same address comes of it.
      {"rtmp://ingest.example/live?key=sk_6", "", "rtmp://ingest.example/live?key=", "sk_6"},
      {" rtmp://ingest.example/live/name?a=1&key=sk_7&b=2 ", "", "rtmp://ingest.example/live/name?a=1&key=&b=2", "sk_7"},
      {"rtmp://ingest.example/live/sk_8?x=1", "", nullptr, nullptr},  // another address would come of it
  };
  for (const auto& c : cases) {
    RtmpTarget target{"T", c.url, c.key, std::nullopt};
    const RtmpTarget before = target;
    EXPECT_EQ(move_key_out_of_url(target), c.moved_url != nullptr) << c.url;
    if (c.moved_url) {
      RtmpTarget given{"T", c.url, c.key, std::nullopt};
      if (!needs_provider_app_path(c.url)) {
        EXPECT_EQ(build_publish_address(target), build_publish_address(given)) << c.url;
      }
      EXPECT_EQ(target.url, c.moved_url);
      EXPECT_EQ(target.stream_key, c.moved_key);
    } else {
      EXPECT_EQ(target, before) << c.url;
    }
  }
}

}  // namespace
}  // namespace orvex
