// What a stream's start refuses, and what it leaves to the target check.
#include "media/publish/publish_target_rule.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvex {
namespace {

TEST(PublishTargetRule, RefusesOnlyWhatCannotWorkOrIsUnsafe) {
  struct Case {
    std::string url;
    std::string key;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"rtmp://live.example.com/app", "abcdefgh", ""},
      {"rtmps://live.example.com:443/app", "k", ""},               // a short key is the provider's matter
      {"rtmp://127.0.0.1:1935/live/key-in-the-address", "", ""},  // so is an empty one
      {"  rtmp://h/app  ", "  -starts-with-a-dash  ", ""},         // never a command-line argument
      {"rtmp://user:pass@[::1]:1935/app", "key?bandwidthtest=true", ""},
      {"", "key", "RTMP URL is required"},
      {"   ", "key", "RTMP URL is required"},
      {"file:///tmp/out.flv", "key", "RTMP URL must start with rtmp:// or rtmps://"},
      {"RTMP://h/app", "key", "RTMP URL must start with rtmp:// or rtmps://"},
      {"-rtmp://h/app", "key", "RTMP URL must start with rtmp:// or rtmps://"},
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
    auto checked = check_publish_target({"label", c.url, c.key, std::nullopt});
    if (c.error.empty())
      EXPECT_TRUE(checked) << c.url << " / " << c.key << ": " << checked.message();
    else
      EXPECT_EQ(checked ? std::string("accepted") : checked.message(), c.error) << c.url << " / " << c.key;
  }
}

}  // namespace
}  // namespace orvex
