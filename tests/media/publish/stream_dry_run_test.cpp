// The dry run with real parts: the studio's own publish to nginx-rtmp, fed
// by an ffmpeg that is given no address; its answer for each way it can end,
// naming the side that was late; and an RTMPS ingest whose certificate the
// publish refuses before anything of the key goes out.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "media/publish/ingest_peer.hpp"
#include "media/publish/publish_address.hpp"
#include "media/publish/stream_dry_run.hpp"
#include "support/loopback_tcp.hpp"
#include "support/eventually.hpp"
#include "support/rtmp_server.hpp"
#include "support/support.hpp"
#include "support/tcp_proxy.hpp"
#include "support/tls_front.hpp"
#include "support/live_ffmpeg.hpp"

namespace orvex {
namespace {

using namespace std::chrono_literals;

PublishTarget target_of(const std::string& url, const std::string& key) {
  auto checked = PublishTarget::check({"dry", url, key, std::nullopt});
  EXPECT_TRUE(checked) << checked.message();
  return *checked;
}

TEST(DryRunTail, LastFiveLinesWithTheSecretsMasked) {
  struct Case {
    std::string err;
    std::string key;  // as given by the user
    std::string tail;
  };
  const Case cases[] = {
      {"", "abcdef", ""},
      {"one\n", "abcdef", "one"},
      {"a\r\nb\n\nc", "abcdef", "a | b |  | c"},
      {"1\n2\n3\n4\n5\n6\n7\n", "abcdef", "3 | 4 | 5 | 6 | 7"},
      // The address strips leading "/" from the key: masked all the same.
      {"[rtmp] rtmp://h/live/abcdef12: Input/output error\n", "//abcdef12", "[rtmp] rtmp://h/live/***: Input/output error"},
      {"k=abcdef12 k=abcdef12abcdef12\n", " abcdef12 ", "k=*** k=******"},
      {"bad \xff byte abcdef\n", "abcdef", "bad \xef\xbf\xbd byte ***"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(dry_run_error_tail(c.err, {publish_stream_key(c.key)}), c.tail);
  }
}

// Each end has its own words, which say whose side was late; the cause the
// publish gave and ffmpeg's lines come with every secret of the address masked.
TEST(DryRunJudge, EachEndNamesItsSide) {
  const PublishTarget target = target_of("rtmp://u:pw_9911@h/live?token=tok_8822", "key_7733");
  struct Case {
    DryRunEnd end;
    std::string cause;
    std::string text;
    bool ok = false;
  };
  const std::string cause = "at rtmp://u:pw_9911@h/live/key_7733?token=tok_8822: Connection refused";
  const std::string masked = "at rtmp://u:***@h/live/***?token=***: Connection refused";
  const Case cases[] = {
      {DryRunEnd::sent, "", "Dry run succeeded (10s synthetic stream sent)", true},
      {DryRunEnd::start_failed, cause, "Dry run failed: the ingest did not take the publish: " + masked},
      {DryRunEnd::ingest_silent, "", "Dry run timed out: no answer from the ingest within 10 s"},
      {DryRunEnd::ingest_closed, "Broken pipe", "Dry run failed: the ingest closed the publish during the run: Broken pipe"},
      {DryRunEnd::ingest_slow, "",
       "Dry run timed out: the ingest accepted the publish but did not take the test stream within 5 s of its end"},
      {DryRunEnd::machine_slow, "",
       "Dry run timed out: this machine did not make the 10 s test stream within 15 s of the ingest's answer (the "
       "ingest answered in time) | waiting *** ***"},
      {DryRunEnd::encoder_failed, "", "Dry run failed: waiting *** ***"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    DryRunOutcome outcome;
    outcome.end = c.end;
    outcome.cause = c.cause;
    outcome.error_output = "waiting key_7733 pw_9911\n";
    auto judged = judge_dry_run(outcome, target);
    ASSERT_EQ(judged.ok(), c.ok);
    EXPECT_EQ(c.ok ? *judged : judged.message(), c.text);
  }
}

class DryRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEX_SKIP_WITHOUT_FFMPEG();
  }
};

// The arguments of the run's ffmpeg hold no address: the publish is the studio's.
TEST_F(DryRun, TenSecondsReachTheIngestThroughTheStudiosOwnPublish) {
  test::RtmpServer server;
  ORVEX_SKIP_WITHOUT_RTMP_SERVER(server);
  for (const std::string& arg : dry_run_args()) EXPECT_EQ(arg.find("rtmp"), std::string::npos) << arg;
  const PublishTarget target = target_of(server.live_url() + "?token=dry_token_4411", "dry_key_5522");
  const auto began = std::chrono::steady_clock::now();
  auto outcome = run_stream_dry_run("ffmpeg", target);
  ASSERT_TRUE(outcome) << outcome.message();
  EXPECT_EQ(outcome->end, DryRunEnd::sent) << outcome->cause << " | " << outcome->error_output;
  EXPECT_EQ(judge_dry_run(*outcome, target).value(), "Dry run succeeded (10s synthetic stream sent)");
  EXPECT_GE(std::chrono::steady_clock::now() - began, 9s);
  EXPECT_EQ(server.publish_count(), 1u);
  const std::string log = server.error_log();
  EXPECT_NE(log.find("publish: name='dry_key_5522'"), std::string::npos) << log;
  EXPECT_NE(log.find("dry_token_4411"), std::string::npos) << log;

  // Without the ffmpeg to make it, the answer is the start's own failure.
  auto missing = run_stream_dry_run("/nonexistent/ffmpeg", target);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.message(), "No such file or directory (os error 2)");
}

// The ingest that never answers is told apart from an ingest that stops
// taking the stream, and from a machine too slow to make it.
TEST_F(DryRun, TheLateSideIsNamed) {
  {
    auto listener = test::LoopbackListener::open();
    ASSERT_TRUE(listener);
    const auto began = std::chrono::steady_clock::now();
    DryRunLimits limits;
    limits.accept = 1500ms;
    auto outcome = run_stream_dry_run(
        "ffmpeg", target_of("rtmp://127.0.0.1:" + std::to_string(listener->port()) + "/live", "silent_key"), limits);
    ASSERT_TRUE(outcome) << outcome.message();
    EXPECT_EQ(outcome->end, DryRunEnd::ingest_silent);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  }
  test::RtmpServer server;
  ORVEX_SKIP_WITHOUT_RTMP_SERVER(server);
  {
    // Not even a second of stream can be made in a second and a half.
    DryRunLimits limits;
    limits.make = 1500ms;
    auto outcome = run_stream_dry_run("ffmpeg", target_of(server.live_url(), "slow_machine_key"), limits);
    ASSERT_TRUE(outcome) << outcome.message();
    EXPECT_EQ(outcome->end, DryRunEnd::machine_slow) << outcome->cause;
  }
  {
    // The ingest accepts, then stops reading: the stream is made in time and
    // not taken.
    test::TcpProxy proxy(server.port());
    const std::size_t before = server.publish_count();
    DryRunLimits limits;
    limits.deliver = 2s;
    auto run = std::async(std::launch::async, [&] {
      return run_stream_dry_run(
          "ffmpeg", target_of("rtmp://127.0.0.1:" + std::to_string(proxy.port()) + "/live", "stalled_key"), limits);
    });
    EXPECT_TRUE(test::eventually([&] { return server.publish_count() > before; }, 10s));
    proxy.pause();
    auto outcome = run.get();
    ASSERT_TRUE(outcome) << outcome.message();
    EXPECT_EQ(outcome->end, DryRunEnd::ingest_slow) << outcome->cause;
    proxy.resume();
  }
}

// Without the studio's own check in front: the publish checks the
// certificate, so a self-signed one ends the run before the key is sent, and
// so does one for another name.
TEST_F(DryRun, AnUntrustedIngestIsRefusedBeforeTheKeyGoesOut) {
  test::TestCertificates certs;
  if (!certs.ok()) GTEST_SKIP() << "the openssl program could not make the test certificates";
  test::ScopedEnv trust(kTestTrustFileVariable, certs.ca().c_str());
  for (const char* cert : {"self_signed", "other_name"}) {
    SCOPED_TRACE(cert);
    test::TlsFront front(certs.cert(cert), certs.key(cert), test::free_loopback_port());
    auto outcome = run_stream_dry_run(
        "ffmpeg", target_of("rtmps://127.0.0.1:" + std::to_string(front.port()) + "/live", "dry_tls_key"));
    ASSERT_TRUE(outcome) << outcome.message();
    EXPECT_EQ(outcome->end, DryRunEnd::start_failed) << outcome->cause;
    EXPECT_EQ(front.received(), "");
  }
}

}  // namespace
}  // namespace orvex
