// Where the per-user key behind protect()/unprotect() lives.
//
// Two stores exist on Linux: the Secret Service of the desktop session
// (gnome-keyring, KWallet, KeePassXC, ...) and, where no session bus offers
// one, a key file of mode 0600 in the user's data folder. Both hand out the
// same kind of key; which one is used is decided in protect.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace orvex::secrets {

inline constexpr std::size_t kKeySize = 32;  // AES-256

// Key bytes, wiped when the object goes away so copies do not linger on the heap.
class Key {
 public:
  Key();
  ~Key();
  Key(const Key& other);
  Key& operator=(const Key& other);

  // Fresh bytes from the OpenSSL generator.
  static Result<Key> random();

  unsigned char* data() { return bytes_.data(); }
  const unsigned char* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return kKeySize; }
  bool operator==(const Key& other) const;

 private:
  std::array<unsigned char, kKeySize> bytes_{};
};

class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // The stored key; nullopt when this store holds none yet.
  virtual Result<std::optional<Key>> load() = 0;
  // Stores a fresh key unless one is already there, and returns the key that
  // is stored afterwards (another process's, when it got there first).
  virtual Result<Key> create() = 0;
};

// The key file of the current user: $XDG_DATA_HOME/orvex/secret.key, with
// $XDG_DATA_HOME defaulting to ~/.local/share. Empty when no home folder is known.
std::filesystem::path default_key_file_path();

// A key file at `path`. Raw key bytes, exactly kKeySize of them, mode 0600,
// owned by the user; the folders leading to it are created with mode 0700.
std::unique_ptr<KeyStore> make_key_file_store(std::filesystem::path path);

// Removes what a creation of the key file at `path` left behind when its
// process was killed: the temporaries ".<name>.<pid>.<16 hex digits>" beside
// it whose process is gone or that are older than ten minutes (a creation
// takes milliseconds). Only regular files of the user are touched. Answers
// how many were removed.
std::size_t remove_stale_key_temporaries(const std::filesystem::path& path);

// True when the session bus named by DBUS_SESSION_BUS_ADDRESS answers and has
// (or can start) a Secret Service. Without that variable no connection is
// tried at all, so this never autolaunches a bus.
bool secret_service_available();

// The key held by the Secret Service under the schema "org.orvex.Studio.Key".
// Every libsecret failure is returned as an error, which callers treat as
// "no Secret Service". create() holds an advisory lock on `lock_path` while it
// looks and stores, so two processes starting at once end with one key.
std::unique_ptr<KeyStore> make_secret_service_store(std::filesystem::path lock_path);

}  // namespace orvex::secrets
