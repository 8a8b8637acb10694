/*
 * Encrypts bytes under a key into a printable text that shows tampering, and opens it again, using
 * AES-256-GCM from OpenSSL. Sealing builds nonce, ciphertext and tag in one buffer and puts its
 * base64 text after the marker. Reading takes two steps: the text is checked and decoded without a
 * key, and the decoded bytes can then be tried against several keys in turn. Both directions must
 * feed in the same marker and sizes, or the tag does not match.
 */
#include "platform/secrets/sealed_box.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "platform/secrets/protect.hpp"

namespace orvex::secrets {
namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The deleter frees the context on every return path; a failed allocation gives null, which
// callers test before use.
CipherContext new_context() { return CipherContext(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

std::string base64_encode(std::string_view raw) {
  // Every 3 bytes, or part of 3, become 4 characters; the extra one holds the NUL that
  // EVP_EncodeBlock writes, and the resize drops it.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(bytes(out), bytes(raw), static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Strict reading: EVP_DecodeBlock skips surrounding white space and keeps the
// padding bytes, and any base64 text has unused low bits in its last
// character. Only the one canonical text of the bytes is accepted, so every
// changed character of a protected text is noticed.
std::optional<std::string> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // The length is at least 4 here, so looking at the second-last character stays in bounds.
  if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  for (std::size_t i = 0; i < text.size() - padding; ++i)
    if (!is_base64_char(text[i])) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(bytes(out), bytes(text), static_cast<int>(text.size()));
  // The decoder counts padding as zero bytes: "TQ==" yields 3, of which the resize below keeps 1.
  if (n < 0 || static_cast<std::size_t>(n) != out.size()) return std::nullopt;
  out.resize(out.size() - padding);
  // "TR==" decodes to the same byte as "TQ==" but encodes back as "TQ==", so it is refused.
  if (base64_encode(out) != text) return std::nullopt;
  return out;
}

}  // namespace

Result<std::string> seal(const Key& key, std::string_view plain) {
  // Nonce || ciphertext || tag, built in place.
  std::string sealed(kNonceSize + plain.size() + kTagSize, '\0');
  // Five plain bytes give 12 + 5 + 16 = 33 bytes here, and 44 base64 characters after the marker.
  unsigned char* nonce = bytes(sealed);
  unsigned char* cipher = nonce + kNonceSize;
  unsigned char* tag = cipher + plain.size();
  // A fresh random nonce per call: the key lives for years and a repeated
  // nonce under GCM would expose both texts.
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1)
    return fail("protected storage: the system random generator failed");

  auto ctx = new_context();
  int len = 0;
  // The order matters: the nonce length is set before the nonce is given, the marker goes in with
  // a null output as associated data before any plain text, and the tag exists only after the
  // final call.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(kProtectedMarker),
                              static_cast<int>(kProtectedMarker.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), cipher, &len, bytes(plain), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), cipher + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) == 1;
  if (!ok) return fail("protected storage: encryption failed");
  return std::string(kProtectedMarker) + base64_encode(sealed);
}

Result<std::string> decode_sealed(std::string_view text) {
  if (!is_protected(text)) return fail("protected data cannot be read: it is not in protected form");
  auto sealed = base64_decode(text.substr(kProtectedMarker.size()));
  // Exactly 28 bytes is valid: it is an empty plain text with its nonce and tag.
  if (!sealed || sealed->size() < kNonceSize + kTagSize)
    return fail("protected data cannot be read: the text is damaged");
  return std::move(*sealed);
}

std::optional<std::string> open_sealed(const Key& key, std::string_view sealed) {
  // Without this check the subtraction for cipher_size could wrap around.
  if (sealed.size() < kNonceSize + kTagSize) return std::nullopt;
  const unsigned char* nonce = bytes(sealed);
  const unsigned char* cipher = nonce + kNonceSize;
  std::size_t cipher_size = sealed.size() - kNonceSize - kTagSize;
  // The tag control takes a non-const pointer; it only reads from it.
  std::string tag(sealed.substr(kNonceSize + cipher_size));

  std::string plain(cipher_size, '\0');
  auto ctx = new_context();
  int len = 0;
  // The expected tag must be set before the final call, since that call does the comparison and
  // decides whether the key fits.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(kProtectedMarker),
                              static_cast<int>(kProtectedMarker.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), bytes(plain), &len, cipher, static_cast<int>(cipher_size)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + len, &len) == 1;
  // Decryption writes its output before the tag is checked, so unverified bytes are wiped and
  // never returned.
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

}  // namespace orvex::secrets
