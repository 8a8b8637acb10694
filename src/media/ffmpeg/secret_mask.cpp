/*
 * Replaces a secret in text by searching for each form in which it may be printed. The forms are
 * worked out anew on each call, and every replacement pass runs over the result of the one before,
 * so longer texts must go first.
 */
#include "media/ffmpeg/secret_mask.hpp"

#include <algorithm>

namespace orvex {
namespace {

// What ffmpeg's logger writes for a control character.
bool printed_as_question_mark(unsigned char c) { return c < 0x08 || (c > 0x0d && c < 0x20); }

// The needle must not be empty, or the search would never advance; secret_forms yields no empty
// form. Inserted masks are not searched again within the pass.
std::string replace_all(std::string_view text, std::string_view needle, std::string_view mask) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t hit; (hit = text.find(needle, pos)) != std::string_view::npos; pos = hit + needle.size()) {
    out.append(text.substr(pos, hit - pos));
    out.append(mask);
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::vector<std::string> secret_forms(std::string_view secret) {
  std::vector<std::string> forms;
  if (secret.empty()) return forms;
  forms.emplace_back(secret);
  std::string printed(secret);
  for (char& c : printed)
    if (printed_as_question_mark(static_cast<unsigned char>(c))) c = '?';
  if (printed != secret) forms.push_back(printed);
  if (printed.find_first_of("\n\r") != std::string::npos) {
    std::size_t start = 0;
    // "abcd\r\nefghi" gives "abcd", an empty piece between the two breaks, which is too short and
    // dropped, and "efghi".
    while (start <= printed.size()) {
      std::size_t end = printed.find_first_of("\n\r", start);
      if (end == std::string::npos) end = printed.size();
      if (end - start >= kShortestMaskedPiece) forms.push_back(printed.substr(start, end - start));
      start = end + 1;
    }
  }
  // Were a piece replaced first, the whole secret would no longer match and its remaining parts
  // would stay readable.
  std::stable_sort(forms.begin(), forms.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return forms;
}

std::string mask_secret(std::string_view text, std::string_view secret, std::string_view mask) {
  std::string out(text);
  for (const std::string& form : secret_forms(secret)) out = replace_all(out, form, mask);
  return out;
}

std::string mask_secrets(std::string_view text, const std::vector<std::string>& secrets, std::string_view mask) {
  std::vector<const std::string*> longest_first;
  for (const std::string& secret : secrets) longest_first.push_back(&secret);
  std::stable_sort(longest_first.begin(), longest_first.end(),
                   [](const std::string* a, const std::string* b) { return a->size() > b->size(); });
  std::string out(text);
  for (const std::string* secret : longest_first) out = mask_secret(out, *secret, mask);
  return out;
}

}  // namespace orvex
