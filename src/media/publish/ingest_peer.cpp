/*
 * Turns the outcome of a TLS handshake with a secure target's ingest into success or one of two
 * fixed refusals; a target that is not secure passes without being contacted.
 */
#include "media/publish/ingest_peer.hpp"

#include <cstdlib>

#include "platform/sys/tls_peer.hpp"

namespace orvex {

std::string ingest_trust_file() {
  const char* file = std::getenv(kTestTrustFileVariable);
  // getenv gives null for an unset variable, and a std::string must not be built from null.
  return file ? std::string(file) : std::string();
}

Result<void> check_ingest_peer(const PublishTarget& target, std::chrono::milliseconds limit) {
  if (!target.secure()) return success();
  auto verdict = platform::sys::check_tls_peer(target.host(), target.port(), ingest_trust_file(), limit);
  if (!verdict) return success();
  switch (*verdict) {
    case platform::sys::TlsPeerVerdict::trusted: return success();
    case platform::sys::TlsPeerVerdict::not_trusted: return fail(std::string(kIngestNotTrusted));
    case platform::sys::TlsPeerVerdict::other_name: return fail(std::string(kIngestForAnotherName));
  }
  return success();
}

}  // namespace orvex
