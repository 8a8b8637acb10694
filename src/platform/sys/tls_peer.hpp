// The certificate a TLS server shows, checked as a publish over TLS checks it:
// the chain against the system's trust store (or, instead, a file of trusted
// certificates the caller names), the name against the host that was dialled.
// Only the handshake is made; nothing is sent over the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/result.hpp"

namespace orvex::platform::sys {

enum class TlsPeerVerdict { trusted, not_trusted, other_name };

// Connects to `host`:`port` (SNI `host` when it is a name), makes the TLS
// handshake within `limit` and judges the server's certificate: not_trusted
// when its chain does not lead to a trusted certificate (or it has expired),
// other_name when it is trusted but names another host. `trust_file` (PEM)
// replaces the system's store when not empty. The error says why no handshake
// was made (no such host, refused, no answer in time, not TLS).
Result<TlsPeerVerdict> check_tls_peer(const std::string& host, std::uint16_t port, const std::string& trust_file,
                                      std::chrono::milliseconds limit);

}  // namespace orvex::platform::sys
