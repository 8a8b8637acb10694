#include "app/commands/stream_target_check.hpp"

#include <algorithm>
#include <vector>

namespace orvex {

namespace {

// Removes leading and trailing Unicode white space from UTF-8 text.
std::string_view trim_unicode(std::string_view s) {
  auto space_at = [&](std::size_t i, bool backwards) -> std::size_t {
    // Returns the byte length of a white-space character starting (or, going
    // backwards, ending) at i, or 0.
    static const std::string_view multi[] = {
        "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83",
        "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89",
        "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
    if (backwards) {
      unsigned char c = static_cast<unsigned char>(s[i - 1]);
      if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
      for (auto m : multi)
        if (i >= m.size() && s.substr(i - m.size(), m.size()) == m) return m.size();
      return 0;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    for (auto m : multi)
      if (s.substr(i, m.size()) == m) return m.size();
    return 0;
  };
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t n = space_at(begin, false);
    if (!n) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t n = space_at(end, true);
    if (!n) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c); });
  return out;
}

}  // namespace

Result<std::string> check_stream_target(const RtmpTarget& target) {
  std::string_view url = trim_unicode(target.url);
  std::string_view key = trim_unicode(target.stream_key);
  if (url.empty()) return fail("RTMP URL is required");
  if (key.empty()) return fail("Stream key is required");
  if (!url.starts_with("rtmp://") && !url.starts_with("rtmps://"))
    return fail("RTMP URL must start with rtmp:// or rtmps://");
  if (key.size() <= 5) return fail("Stream key appears too short");

  std::string lower = ascii_lower(url);
  std::vector<std::string_view> notes;
  bool provider = std::any_of(kProviderIngestHosts.begin(), kProviderIngestHosts.end(),
                              [&](std::string_view host) { return lower.find(host) != std::string::npos; });
  if (provider && lower.find("/app") == std::string::npos) notes.push_back("added '/app' path for provider compatibility");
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
