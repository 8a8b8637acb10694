// An RTMPS ingest for tests: a TLS front on a loopback port, with a chosen
// certificate, that relays what it decrypts to a plain server (nginx-rtmp on
// another loopback port); it keeps every byte that came through the TLS
// layer, so a test sees whether anything of a publish (its key) reached it.
// TestCertificates makes the certificates with the openssl program.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "support/support.hpp"

namespace orvex::test {

// A test CA and three server certificates, each with its key beside it
// (<name>.pem, <name>.key): "trusted" (signed by the CA, for 127.0.0.1 and
// localhost), "other_name" (signed by the CA, for ingest.example.net only)
// and "self_signed" (for 127.0.0.1, signed by itself).
class TestCertificates {
 public:
  TestCertificates();
  // False when the openssl program is missing or failed.
  bool ok() const { return ok_; }
  std::filesystem::path ca() const { return dir_.path() / "ca.pem"; }
  std::filesystem::path cert(const std::string& name) const { return dir_.path() / (name + ".pem"); }
  std::filesystem::path key(const std::string& name) const { return dir_.path() / (name + ".key"); }

 private:
  TempDir dir_;
  bool ok_ = false;
};

class TlsFront {
 public:
  TlsFront(const std::filesystem::path& cert, const std::filesystem::path& key, std::uint16_t target_port);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  bool running() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  // Every byte decrypted from the clients so far, in order.
  std::string received() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace orvex::test
