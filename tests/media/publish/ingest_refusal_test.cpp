// An ingest's refusal in words: from the library's lines of the open (a
// table), and from a real ingest that refuses an application it does not
// have or a stream name already published, through the carrier and the dry
// run alike, the key masked.
#include "media/publish/ingest_refusal.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "media/publish/stream_carrier.hpp"
#include "media/publish/stream_dry_run.hpp"
#include "support/live_ffmpeg.hpp"
#include "support/log_capture.hpp"
#include "support/rtmp_server.hpp"

namespace orvex {
namespace {

using namespace std::chrono_literals;

constexpr const char* kIoError = "Input/output error";

TEST(IngestRefusal, HowFarTheTalkCameAndTheIngestsWordsAreToldInWords) {
  const std::vector<std::pair<std::string, bool>> asked_app = {
      {"Handshaking...", false}, {"Proto = rtmp, path = /livee/K1, app = livee, fname = K1", false}};
  auto with = [&](std::vector<std::pair<std::string, bool>> more) {
    std::vector<std::pair<std::string, bool>> lines = asked_app;
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
  };
  const std::vector<std::pair<std::string, bool>> asked_publish =
      with({{"Releasing stream...", false}, {"Creating stream...", false}, {"Sending publish command for 'K1'", false}});
  struct Case {
    std::vector<std::pair<std::string, bool>> heard;
    std::string error;
    std::string told;
  };
  const Case cases[] = {
      // Nothing heard of the ingest, or it was not reached: the error as it is.
      {{}, kIoError, kIoError},
      {{{"Cannot open connection tcp://127.0.0.1:1", true}}, "Connection refused", "Connection refused"},
      // Closed when the application was asked for, when the publish was.
      {asked_app, kIoError,
       "the ingest refused the application \"livee\": it closed the connection when asked for it; check the "
       "application name in the address (Input/output error)"},
      {{{"Proto = rtmp, path = /li#ve/K1, app = li#ve, fname = K1", false}}, kIoError,
       "the ingest refused the application \"li#ve\": it closed the connection when asked for it; check the "
       "application name in the address (a \"#\" is sent as part of it) (Input/output error)"},
      {asked_publish, kIoError,
       "the ingest refused the stream name: it closed the connection when asked to publish it; check the stream key "
       "(Input/output error)"},
      // Taken, then closed before the publish was asked for: no words to add.
      {with({{"Releasing stream...", false}}), kIoError, kIoError},
      // The ingest's own words, at the library's error level.
      {with({{"Server error: Already publishing", true}}), "Server error: Already publishing (Input/output error)",
       "the ingest refused the stream name: it is already being published there, or not allowed (Server error: "
       "Already publishing (Input/output error))"},
      {with({{"Server error: NetStream.Publish.BadName", true}}), "e",
       "the ingest refused the stream name: it is already being published there, or not allowed (e)"},
      {with({{"Server error: Application (livee) is not defined", true}}), "e",
       "the ingest refused the application \"livee\": check the application name in the address (e)"},
      {with({{"Server error: NetStream.Publish.Denied", true}}), "e",
       "the ingest refused the publish: check the stream key (e)"},
      {with({{"Server error: [ AccessManager.Reject ] : [ code=403 need auth; authmod=adobe ]", true}}), "e",
       "the ingest refused the connection: check the user-info and the token of the address (e)"},
      {with({{"Server error: something else", true}}), "Server error: something else (x)",
       "Server error: something else (x)"},
      // A "Server error" line below the error level is one the library passes over.
      {with({{"Server error: FCPublish failed", false}}), kIoError,
       "the ingest refused the application \"livee\": it closed the connection when asked for it; check the "
       "application name in the address (Input/output error)"},
  };
  for (const Case& c : cases) {
    IngestRefusal refusal;
    for (const auto& [line, error] : c.heard) hear_library_line(line, error);
    SCOPED_TRACE(c.told);
    EXPECT_EQ(refusal.explain(c.error), c.told);
  }
  // Only while one lives does a refusal listen; an inner one hears alone until it goes.
  EXPECT_FALSE(ingest_refusal_listening());
  IngestRefusal outer;
  {
    IngestRefusal inner;
    hear_library_line("Proto = rtmp, path = /a/K, app = a, fname = K", false);
    EXPECT_NE(inner.explain(kIoError), kIoError);
  }
  EXPECT_EQ(outer.explain(kIoError), kIoError);
}

class IngestRefusalLive : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEX_SKIP_WITHOUT_FFMPEG();
    ORVEX_SKIP_WITHOUT_RTMP_SERVER(server_);
  }
  PublishTarget target(const std::string& app, const std::string& key) const {
    return *PublishTarget::check({"refusal", "rtmp://127.0.0.1:" + std::to_string(server_.port()) + "/" + app, key,
                                  std::nullopt});
  }
  // A publish of the carrier: the phase it settles in and its cause.
  std::unique_ptr<StreamCarrier> publish(const PublishTarget& to) const {
    CarrierOptions options(to);
    options.fps = 30;
    options.reconnect_window = 0s;
    // Only the connection is looked at: no composition is started.
    options.connect_at_once = true;
    auto carrier = StreamCarrier::start(std::move(options));
    EXPECT_TRUE(carrier) << carrier.message();
    return carrier ? std::move(*carrier) : nullptr;
  }
  test::RtmpServer server_;
};

// nginx closes the connection on an application it does not have (a typo,
// a "#" in it) and says "Already publishing" to a second publish of a name.
TEST_F(IngestRefusalLive, TheCarrierAndTheDryRunTellWhatTheIngestRefused) {
  test::LogCapture logs;
  const std::string check = "check the application name in the address";
  struct Case {
    std::string app;
    std::string key;
    std::string told;
  };
  const Case cases[] = {
      {"livee", "typo_key_3131", "the ingest refused the application \"livee\": it closed the connection when asked "
                                 "for it; " + check + " (Input/output error)"},
      {"li#ve", "hash_key_3232", "the ingest refused the application \"li#ve\": it closed the connection when asked "
                                 "for it; " + check + " (a \"#\" is sent as part of it) (Input/output error)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.app);
    auto carrier = publish(target(c.app, c.key));
    ASSERT_TRUE(carrier);
    ASSERT_EQ(carrier->wait_until_settled(20s), StreamCarrier::Phase::failed);
    EXPECT_EQ(carrier->cause(), c.told);
    carrier->stop();
    auto dry = run_stream_dry_run("ffmpeg", target(c.app, c.key));
    ASSERT_TRUE(dry) << dry.message();
    auto judged = judge_dry_run(*dry, target(c.app, c.key));
    ASSERT_FALSE(judged);
    EXPECT_EQ(judged.message(), "Dry run failed: the ingest did not take the publish: " + c.told);
  }

  const std::string busy = "busy_name_3333";
  auto first = publish(target("live", busy));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->wait_until_settled(20s), StreamCarrier::Phase::live);
  auto second = publish(target("live", busy));
  ASSERT_TRUE(second);
  ASSERT_EQ(second->wait_until_settled(20s), StreamCarrier::Phase::failed);
  EXPECT_TRUE(second->cause().starts_with("the ingest refused the stream name: it is already being published there, "
                                          "or not allowed (Server error: Already publishing"))
      << second->cause();
  second->stop();
  first->stop();
  for (const char* key : {"typo_key_3131", "hash_key_3232", "busy_name_3333"})
    EXPECT_TRUE(logs.matching(key).empty()) << key;
}

}  // namespace
}  // namespace orvex
