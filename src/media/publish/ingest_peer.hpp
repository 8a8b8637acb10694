// Who an RTMPS ingest is: its certificate's chain must lead to the system's
// trust store and its name must be the address's host, before anything is
// sent to it. The publish and the dry run's ffmpeg are told to check it
// (libavformat's TLS layer, GnuTLS here: "tls_verify", "ca_file");
// check_ingest_peer makes the same check on its own, for the target check
// and to say which of the two failed.
//
// Tests name their own trusted certificates in ORVEX_TEST_CA_FILE (a PEM
// file that then replaces the system's store for the ingest alone); nothing
// else reads it, and a studio in use has it unset.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "media/publish/publish_target_rule.hpp"

namespace orvex {

inline constexpr std::string_view kIngestNotTrusted = "the ingest's certificate is not trusted";
inline constexpr std::string_view kIngestForAnotherName = "the ingest's certificate is for another name";
inline constexpr const char* kTestTrustFileVariable = "ORVEX_TEST_CA_FILE";

// How long check_ingest_peer waits for the ingest's handshake.
inline constexpr std::chrono::milliseconds kIngestPeerLimit{5000};

// The file of trusted certificates that replaces the system's store, read
// from ORVEX_TEST_CA_FILE; empty: the system's store.
std::string ingest_trust_file();

// For an rtmps:// target, one TLS handshake with its ingest and nothing sent:
// refused with kIngestNotTrusted or kIngestForAnotherName. Succeeds for
// rtmp://, for a trusted ingest of the right name, and when no handshake can
// be made (the publish then fails with its own cause).
Result<void> check_ingest_peer(const PublishTarget& target, std::chrono::milliseconds limit = kIngestPeerLimit);

}  // namespace orvex
