// The credentials an address carries: found by their place, masked there and
// nowhere else.
#include <gtest/gtest.h>

#include "base/url_credentials.hpp"

namespace orvex {
namespace {

TEST(UrlCredentials, UserInfoPasswordsAndSecretQueryValuesAreFoundAndMaskedInPlace) {
  struct Case {
    std::string url;
    std::vector<std::string> found;
    std::string masked;
  };
  const Case cases[] = {
      {"rtmp://host/live", {}, "rtmp://host/live"},
      {"rtmp://user:pw@host:1935/live", {"pw"}, "rtmp://user:***@host:1935/live"},
      // A user without a password is no secret; an "@" in the path is no user-info.
      {"rtmp://user@host/live", {}, "rtmp://user@host/live"},
      {"rtmp://host/live/a@b", {}, "rtmp://host/live/a@b"},
      {"rtmp://u:p:q@host/live", {"p:q"}, "rtmp://u:***@host/live"},
      {"rtmp://host/live?token=T1&x=1&Sig=S2#token=frag", {"T1", "S2"}, "rtmp://host/live?token=***&x=1&Sig=***#token=frag"},
      {"rtmp://host/live?key=&auth=", {}, "rtmp://host/live?key=&auth="},
      {"rtmp://u:pw@host/live?access_token=A&X-Amz-Signature=B&streamKey=C&pass=D&monkey=E&name=F",
       {"pw", "A", "B", "C", "D", "E"},
       "rtmp://u:***@host/live?access_token=***&X-Amz-Signature=***&streamKey=***&pass=***&monkey=***&name=F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(url_credentials(c.url), c.found);
    EXPECT_EQ(mask_url_credentials(c.url, "***"), c.masked);
  }
  // Each name of the tables, in any case, holds a secret; a plain one does not.
  for (std::string_view name : kSecretQueryNames) EXPECT_TRUE(is_secret_query_name(name)) << name;
  for (std::string_view word : kSecretQueryWords) EXPECT_TRUE(is_secret_query_name("X_" + std::string(word) + "_1")) << word;
  for (std::string_view name : {"name", "app", "id", "width", "passthrough"}) EXPECT_FALSE(is_secret_query_name(name)) << name;
}

}  // namespace
}  // namespace orvex
