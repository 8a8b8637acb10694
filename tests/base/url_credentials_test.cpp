// The credentials an address carries: found by their place, masked there and
// nowhere else. (The page's copy of the rule is held to this one by
// tests/page/address-masks.test.js on a wider table.)
#include <gtest/gtest.h>

#include "base/url_credentials.hpp"

namespace orvex {
namespace {

TEST(UrlCredentials, UserInfoStreamNamesAndEveryQueryValueAreFoundAndMaskedInPlace) {
  struct Case {
    std::string url;
    std::vector<std::string> found;
    std::string masked;
  };
  const Case cases[] = {
      {"rtmp://host/live", {}, "rtmp://host/live"},
      {"rtmp://host:1935/live/", {}, "rtmp://host:1935/live/"},
      // The whole user-info: a user alone is a token as often as a name.
      {"rtmp://user:pw@host:1935/live", {"user", "pw"}, "rtmp://***:***@host:1935/live"},
      {"rtmp://TOKEN@host/live", {"TOKEN"}, "rtmp://***@host/live"},
      {"rtmp://:pw@host/live", {"pw"}, "rtmp://:***@host/live"},
      {"rtmp://u:p:q@host/live", {"u", "p:q"}, "rtmp://***:***@host/live"},
      {"rtmp://me@mail.example:pw@host/live", {"me@mail.example", "pw"}, "rtmp://***:***@host/live"},
      // A "#" in the password stays in the user-info.
      {"rtmp://u:p#w@host/live", {"u", "p#w"}, "rtmp://***:***@host/live"},
      // The stream name: the path past the application, each segment.
      {"rtmp://host/live/KEY", {"KEY"}, "rtmp://host/live/***"},
      {"rtmp://host/app/inst/KEY/", {"inst", "KEY"}, "rtmp://host/app/***/***/"},
      {"rtmp://host/live/a@b", {"a@b"}, "rtmp://host/live/***"},
      {"rtmp://[::1]:1935/live/K6?x=y", {"K6", "y"}, "rtmp://[::1]:1935/live/***?x=***"},
      // Every query value, split on "&" and ";", to the end ("#" included).
      {"rtmp://host/live?region=eu&sign=S1;st=S2#token=frag", {"eu", "S1", "S2#token=frag"},
       "rtmp://host/live?region=***&sign=***;st=***"},
      {"rtmp://host/live?key=&auth=&&;", {}, "rtmp://host/live?key=&auth=&&;"},
      // A parameter without "=", or whose name decoded holds one, is masked whole.
      {"rtmp://host/live?BARE&%74oken%3dT=1&%74oken=T2", {"BARE", "%74oken%3dT=1", "T2"},
       "rtmp://host/live?***&***&%74oken=***"},
      // A "?" before the host's "/" begins the query; there is no user-info then.
      {"rtmp://us?er:pw@host/live", {"er:pw@host/live"}, "rtmp://us?***"},
      {"user:pw@host/live/K", {"user", "pw", "K"}, "***:***@host/live/***"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(url_credentials(c.url), c.found);
    EXPECT_EQ(mask_url_credentials(c.url, "***"), c.masked);
  }
}

// An address kept protected in which the rule finds nothing shows its whole
// path after the host masked; one in which the rule finds a credential, or
// one not kept protected, is masked by the rule alone. With path_too the
// path is one span, and the user-info and query values stay as the rule
// masks them.
TEST(UrlCredentials, AnAddressKeptProtectedWithoutACredentialShowsItsPathMasked) {
  struct Case {
    std::string url;
    bool kept_protected;
    std::string masked;
  };
  const Case cases[] = {
      {"rtmp://host/OLDKEY", true, "rtmp://host/***"},
      {"rtmp://host/OLDKEY", false, "rtmp://host/OLDKEY"},
      {" rtmps://[::1]:443/OLD#KEY/ ", true, " rtmps://[::1]:443/*** "},
      {"rtmp://host:1935/OLDKEY?key=", true, "rtmp://host:1935/***?key="},
      // Nothing past the host: nothing to mask, the host stays readable.
      {"rtmp://host", true, "rtmp://host"},
      {"rtmp://host/", true, "rtmp://host/"},
      // The rule finds a credential: as the rule masks it.
      {"rtmp://host/live/KEY", true, "rtmp://host/live/***"},
      {"rtmp://u@host/OLDKEY", true, "rtmp://***@host/OLDKEY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(mask_url_credentials(c.url, "***", url_mask_for(c.url, c.kept_protected)), c.masked);
  }
  EXPECT_EQ(mask_url_credentials("rtmp://u:p@host/app/KEY?k=V&x", "*", UrlMask::path_too), "rtmp://*:*@host/*?k=*&*");
  EXPECT_EQ(url_masked_texts("rtmp://host/OLD/KEY?k=V", UrlMask::path_too), (std::vector<std::string>{"OLD/KEY", "V"}));
}

// The host's name masked: up to its port, an IPv6 literal with its
// brackets, past the user-info; the scheme, the port and the rest readable.
// With the path too, both.
TEST(UrlCredentials, TheHostsNameIsMaskedUpToItsPortWithTheRuleKept) {
  const std::pair<const char*, const char*> host_too[] = {
      {"rtmp://OLDKEY.ingest.example:1936/live", "rtmp://***:1936/live"},
      {" rtmps://u:p@OLDKEY.ingest.example/live/K?x=1 ", " rtmps://***:***@***/live/***?x=*** "},
      {"rtmp://[::1]:1935/live", "rtmp://***:1935/live"},
      {"rtmp://host?k=V", "rtmp://***?k=***"},
      {"rtmp://", "rtmp://"},
  };
  for (const auto& [url, masked] : host_too) EXPECT_EQ(mask_url_credentials(url, "***", UrlMask::host_too), masked) << url;
  EXPECT_EQ(mask_url_credentials("rtmp://OLD.h:1/app/K?k=V", "*", UrlMask::host_and_path), "rtmp://*:1/*?k=*");
  EXPECT_EQ(UrlMask::path_too | UrlMask::host_too, UrlMask::host_and_path);
}

// Where a text stands readable by the rule: its path after the host, its
// host's name, both, or nowhere (absent, or wholly inside a credential the
// rule masks: the stream name, a query value, the user-info).
TEST(UrlCredentials, ThePartsATextStandsInWhereTheRuleLeavesItReadable) {
  struct Case {
    const char* url;
    const char* text;
    UrlMask parts;
  };
  const Case cases[] = {
      {"rtmp://host/OLDKEY?region=eu", "OLDKEY", UrlMask::path_too},
      {"rtmp://host/app_OLDKEY_x/live", "OLDKEY", UrlMask::path_too},
      {"rtmp://OLDKEY.ingest.example/live", "OLDKEY", UrlMask::host_too},
      {"rtmp://OLDKEY.example/OLDKEY", "OLDKEY", UrlMask::host_and_path},
      {" rtmp://[::1]:1935/OLDKEY ", "OLDKEY", UrlMask::path_too},
      // Masked by the rule already, or not there.
      {"rtmp://host/live/OLDKEY", "OLDKEY", UrlMask::credentials},
      {"rtmp://host/live?key=OLDKEY", "OLDKEY", UrlMask::credentials},
      {"rtmp://OLDKEY:pw@host/live", "OLDKEY", UrlMask::credentials},
      {"rtmp://host/live", "OLDKEY", UrlMask::credentials},
      {"rtmp://host/live", "", UrlMask::credentials},
      // Once masked, once readable: readable.
      {"rtmp://host/OLDKEY/OLDKEY", "OLDKEY", UrlMask::path_too},
      // A port or a query that holds it is no host's name or path.
      {"rtmp://host:1935/live?x=1", "1935", UrlMask::credentials},
  };
  for (const Case& c : cases) EXPECT_EQ(url_parts_showing(c.url, c.text), c.parts) << c.url << " / " << c.text;
}

TEST(UrlCredentials, PercentDecodingReadsEachEscapeOnceAndLeavesBrokenOnesAsTheyStand) {
  EXPECT_EQ(percent_decoded("%74%6Fken%3D%3d"), "token==");
  EXPECT_EQ(percent_decoded("100%"), "100%");
  EXPECT_EQ(percent_decoded("%zz%4"), "%zz%4");
  EXPECT_EQ(percent_decoded("%253D"), "%3D");
}

}  // namespace
}  // namespace orvex
