/*
 * Draws random bytes and turns them into URL-ready text. make_pkce_values takes both draws before
 * it fills anything, so a failing source yields an error and no partial values.
 */
#include "auth/pkce.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>

namespace orvex {
namespace {

Result<std::string> random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1)
    return fail("the system's random source failed");
  return bytes;
}

}  // namespace

// Three bytes become four characters; one or two left over become two or three. The single byte
// 0xFF gives "_w": its top six bits are 63, and the last two, padded with zeros, are 48. The
// reserve is exact: 32 bytes need (128 + 2) / 3 = 43.
std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  // Read as unsigned, since a negative char would spread its sign over the bits of its neighbours.
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  if (bytes.size() - i == 1) {
    std::uint32_t n = at(i) << 16;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
  } else if (bytes.size() - i == 2) {
    std::uint32_t n = (at(i) << 16) | (at(i + 1) << 8);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
  }
  return out;
}

// Hashes the verifier's text, not the random bytes behind it, because the text is what the
// provider receives and hashes to compare.
std::string pkce_challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

Result<PkceValues> make_pkce_values() {
  auto verifier_bytes = random_bytes(32);
  if (!verifier_bytes) return std::move(verifier_bytes).error();
  // A separate draw, so the state tells nothing about the verifier.
  auto state_bytes = random_bytes(16);
  if (!state_bytes) return std::move(state_bytes).error();
  PkceValues values;
  values.verifier = base64url(*verifier_bytes);
  values.challenge = pkce_challenge(values.verifier);
  values.state = base64url(*state_bytes);
  return values;
}

}  // namespace orvex
