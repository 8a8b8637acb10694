/*
 * Works out per-user folders from environment variables and, for videos, also from the text of
 * user-dirs.dirs. The two XDG base folders share one fallback through xdg_folder; videos_folder
 * builds on config_home() to find the file, then passes its text to user_dirs_videos, which
 * touches neither the disk nor the environment. The variables are read again on every call, and no
 * folder is created or checked for existence.
 */
#include "platform/sys/folders.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

namespace orvex::platform::sys {
namespace {

// The XDG rules: an empty or relative value counts as unset.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> xdg_folder(const char* variable, std::string_view home_relative) {
  if (auto dir = absolute_env(variable)) return dir;
  if (auto home = absolute_env("HOME")) return *home / home_relative;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> config_home() { return xdg_folder("XDG_CONFIG_HOME", ".config"); }

std::optional<std::filesystem::path> data_home() { return xdg_folder("XDG_DATA_HOME", ".local/share"); }

std::optional<std::filesystem::path> user_dirs_videos(std::string_view text, const std::string& home) {
  std::optional<std::filesystem::path> found;
  std::size_t pos = 0;
  // With `<=`, text ending in a newline gives one more, empty line, which matches no key. A last
  // line without a newline is still read: end becomes text.size(), and end + 1 then stops the
  // loop.
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    constexpr std::string_view kKey = "XDG_VIDEOS_DIR=";
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    if (line.size() < 2 || line.front() != '"') continue;
    std::size_t close = line.find('"', 1);
    if (close == std::string_view::npos) continue;
    std::string_view value = line.substr(1, close - 1);
    std::string path;
    if (value.starts_with("$HOME")) {
      if (home.empty()) continue;
      // 5 is the length of "$HOME": with home "/home/a", "$HOME/Films" becomes "/home/a/Films".
      path = home + std::string(value.substr(5));
    } else {
      path = std::string(value);
    }
    // No break here: a later usable line replaces an earlier one, while a relative value leaves
    // `found` as it was.
    if (!path.empty() && path.front() == '/') found = std::filesystem::path(path);
  }
  return found;
}

std::filesystem::path videos_folder() {
  if (auto dir = absolute_env("XDG_VIDEOS_DIR")) return *dir;
  const char* home = std::getenv("HOME");
  if (auto config = config_home()) {
    std::ifstream in(*config / "user-dirs.dirs");
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      if (auto dir = user_dirs_videos(text.str(), home ? home : "")) return *dir;
    }
  }
  if (home) return std::filesystem::path(home) / "Videos";
  return std::filesystem::path(".") / "Videos";
}

}  // namespace orvex::platform::sys
