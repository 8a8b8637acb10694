/*
 * Picks the ffmpeg to run from fixed install paths, falling back to the bare name, and searches an
 * ffmpeg's codec listing for a name.
 */
#include "media/ffmpeg/ffmpeg_location.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "base/utf8.hpp"
#include "platform/sys/child_process.hpp"

namespace orvex {
namespace {

// Order is preference: the first usable entry wins, so the ffmpeg@7 installs go before the general
// ones.
constexpr std::array<std::string_view, 4> kCandidates = {
    "/opt/homebrew/opt/ffmpeg@7/bin/ffmpeg",
    "/usr/local/opt/ffmpeg@7/bin/ffmpeg",
    "/opt/homebrew/bin/ffmpeg",
    "/usr/local/bin/ffmpeg",
};

// A folder or other entry at a candidate path must not hide a working ffmpeg
// on the search path.
bool is_executable_file(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to an executable regular file counts.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string find_ffmpeg_among(std::span<const std::string_view> candidates) {
  for (std::string_view candidate : candidates) {
    std::string path(candidate);
    if (is_executable_file(path)) return path;
  }
  // Not checked here; a missing program shows only when it is started.
  return std::string(kBareFfmpeg);
}

std::string find_ffmpeg() { return find_ffmpeg_among(kCandidates); }

bool ffmpeg_supports_codec(const std::string& ffmpeg, std::string_view codec) {
  auto output = platform::sys::run_program(ffmpeg, {"-codecs", "-hide_banner"});
  if (!output) return false;
  // A plain substring search: "h264" also matches inside "h264_nvenc".
  return utf8::lossy(output->out).find(codec) != std::string::npos;
}

}  // namespace orvex
