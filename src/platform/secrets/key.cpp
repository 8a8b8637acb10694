/*
 * Fills, copies, compares and wipes the fixed-size key that the stores hand out and the sealing
 * code uses.
 */
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "platform/secrets/key_store.hpp"

namespace orvex::secrets {

Key::Key() = default;

Key::~Key() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

Key::Key(const Key& other) : bytes_(other.bytes_) {}

Key& Key::operator=(const Key& other) {
  bytes_ = other.bytes_;
  return *this;
}

bool Key::operator==(const Key& other) const {
  // CRYPTO_memcmp takes equally long wherever the bytes differ, so timing tells nothing about the
  // key.
  return CRYPTO_memcmp(bytes_.data(), other.bytes_.data(), bytes_.size()) == 0;
}

Result<Key> Key::random() {
  Key key;
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
    return fail("protected storage: the system random generator failed");
  return key;
}

}  // namespace orvex::secrets
