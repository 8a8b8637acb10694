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
  };
  for (const auto& t : targets) {
    RtmpTarget target;
    target.url = t.url;
    target.stream_key = t.key;
    EXPECT_EQ(publish_secret(target), t.secret) << t.url;
  }
}

}  // namespace
}  // namespace orvex
