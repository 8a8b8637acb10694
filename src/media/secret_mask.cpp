/*
 * Copies the text in one pass, putting the mask where each match stood.
 */
#include "media/secret_mask.hpp"

namespace orvex {

std::string mask_secret(std::string_view text, std::string_view secret, std::string_view mask) {
  // An empty needle matches at every position without advancing pos, so the loop below would never
  // end.
  if (secret.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t hit; (hit = text.find(secret, pos)) != std::string_view::npos; pos = hit + secret.size()) {
    out.append(text.substr(pos, hit - pos));
    out.append(mask);
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace orvex
