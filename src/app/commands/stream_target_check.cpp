/*
 * Checks a destination's address and key by their text alone, stopping at the first failure; a
 * target that passes gets notes on how it will be published.
 */
#include "app/commands/stream_target_check.hpp"

#include <algorithm>
#include <vector>

#include "base/ascii_case.hpp"
#include "base/utf8.hpp"
#include "media/publish/publish_address.hpp"

namespace orvex {

Result<std::string> check_stream_target(const RtmpTarget& target) {
  // Only trimmed views are tested, so a field of blanks counts as empty, and the target keeps its
  // text as entered.
  std::string_view url = utf8::trim(target.url);
  std::string_view key = utf8::trim(target.stream_key);
  if (url.empty()) return fail("RTMP URL is required");
  if (key.empty()) return fail("Stream key is required");
  if (!url.starts_with("rtmp://") && !url.starts_with("rtmps://"))
    return fail("RTMP URL must start with rtmp:// or rtmps://");
  // Counted after trimming: five bytes are refused, six pass.
  if (key.size() <= 5) return fail("Stream key appears too short");

  std::string lower = ascii_lower(url);
  std::vector<std::string_view> notes;
  if (needs_provider_app_path(url)) notes.push_back("added '/app' path for provider compatibility");
  if (lower.starts_with("rtmps://")) notes.push_back("using secure RTMPS transport");
  if (notes.empty()) return std::string("Target looks valid");
  std::string out = "Target looks valid (";
  for (std::size_t i = 0; i < notes.size(); ++i) {
    if (i) out += ", ";
    out += notes[i];
  }
  out += ")";
  return out;
}

}  // namespace orvex
