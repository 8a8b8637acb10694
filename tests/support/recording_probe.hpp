// Looks at a recording from outside: the process writing it and the length
// its file reads as.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/support.hpp"

namespace orvex::test {

// The pid of the process whose command line holds `needle` (the recording's file).
inline std::optional<pid_t> pid_with_argument(const std::string& needle) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (read_file(entry.path() / "cmdline").find(needle) != std::string::npos)
      return static_cast<pid_t>(std::stoi(name));
  }
  return std::nullopt;
}

// The file's duration in seconds as ffprobe reads it; -1 when it cannot.
inline double file_seconds(const std::string& path) {
  std::string out;
  if (run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1", path}, &out) !=
      0)
    return -1;
  try {
    return std::stod(out);
  } catch (...) {
    return -1;
  }
}

}  // namespace orvex::test
