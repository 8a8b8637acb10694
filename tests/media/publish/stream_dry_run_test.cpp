// The dry run's answer: the tail of ffmpeg's error output with the key
// masked as it stands in the publish address, a run that never ends, and an
// RTMPS ingest whose certificate ffmpeg itself refuses.
#include <gtest/gtest.h>

#include <chrono>

#include "media/publish/ingest_peer.hpp"
#include "media/publish/publish_address.hpp"
#include "media/publish/stream_dry_run.hpp"
#include "support/loopback_tcp.hpp"
#include "support/rtmp_server.hpp"
#include "support/support.hpp"
#include "support/tls_front.hpp"
#include "support/live_ffmpeg.hpp"

namespace orvex {
namespace {

using namespace std::chrono_literals;

TEST(DryRunTail, LastFiveLinesWithTheKeyMasked) {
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
    EXPECT_EQ(dry_run_error_tail(c.err, publish_stream_key(c.key)), c.tail);
  }
}

TEST(DryRunJudge, SuccessFailureAndTimeout) {
  DryRunOutcome ok;
  ok.status.code = 0;
  EXPECT_EQ(judge_dry_run(ok, "k").value(), "Dry run succeeded (10s synthetic stream sent)");
  DryRunOutcome failed;
  failed.status.code = 1;
  EXPECT_EQ(judge_dry_run(failed, "k").message(), "Dry run failed: ");
  DryRunOutcome silent;
  silent.timed_out = true;
  silent.error_output = "waiting for key123456\n";
  auto timed_out = judge_dry_run(silent, "key123456");
  EXPECT_EQ(timed_out.message(), "Dry run timed out: no answer from the ingest within 15 s | waiting for ***");
}

TEST(DryRunWorker, AnIngestThatNeverAnswersIsEndedAtTheLimit) {
  ORVEX_SKIP_WITHOUT_FFMPEG();
  auto listener = test::LoopbackListener::open();
  ASSERT_TRUE(listener);
  const auto began = std::chrono::steady_clock::now();
  auto target = PublishTarget::check({"silent", "rtmp://127.0.0.1:" + std::to_string(listener->port()) + "/live", "k", {}});
  ASSERT_TRUE(target) << target.message();
  auto outcome = run_stream_dry_run("ffmpeg", *target, 1500ms);
  ASSERT_TRUE(outcome) << outcome.message();
  EXPECT_TRUE(outcome->timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  auto missing = run_stream_dry_run("/nonexistent/ffmpeg", *target);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.message(), "No such file or directory (os error 2)");
}

// Without the studio's own check in front: ffmpeg is told to check the
// certificate, so a self-signed one ends the run before the key is sent, and
// so does one for another name.
TEST(DryRunWorker, FfmpegRefusesAnUntrustedIngestItself) {
  ORVEX_SKIP_WITHOUT_FFMPEG();
  test::TestCertificates certs;
  if (!certs.ok()) GTEST_SKIP() << "the openssl program could not make the test certificates";
  test::ScopedEnv trust(kTestTrustFileVariable, certs.ca().c_str());
  for (const char* cert : {"self_signed", "other_name"}) {
    test::TlsFront front(certs.cert(cert), certs.key(cert), test::free_loopback_port());
    auto target = PublishTarget::check(
        {"tls", "rtmps://127.0.0.1:" + std::to_string(front.port()) + "/live", "dry_tls_key", {}});
    ASSERT_TRUE(target) << target.message();
    auto outcome = run_stream_dry_run("ffmpeg", *target, 10s);
    ASSERT_TRUE(outcome) << outcome.message();
    EXPECT_FALSE(outcome->timed_out) << cert;
    EXPECT_FALSE(outcome->status.success()) << cert;
    EXPECT_NE(outcome->error_output.find(cert == std::string("self_signed") ? "Peer certificate failed verification"
                                                                           : "does not match hostname"),
              std::string::npos)
        << outcome->error_output;
    EXPECT_EQ(front.received(), "") << cert;
  }
}

}  // namespace
}  // namespace orvex
