// Per-user folders of the desktop session (XDG base directories).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::platform::sys {

// The roaming application-data folder of this platform: $XDG_CONFIG_HOME, else
// $HOME/.config. None when neither variable gives an absolute path.
std::optional<std::filesystem::path> config_home();

// The user's data folder: $XDG_DATA_HOME, else $HOME/.local/share. None when
// neither variable gives an absolute path.
std::optional<std::filesystem::path> data_home();

// The user's videos folder: $XDG_VIDEOS_DIR when it is absolute, else the
// XDG_VIDEOS_DIR line of user-dirs.dirs in the config folder ("$HOME/..." or
// an absolute path), else <home>/Videos. The home folder is $HOME when it is
// set (an empty value makes the folder relative), else ".".
std::filesystem::path videos_folder();

// The XDG_VIDEOS_DIR value of a user-dirs.dirs text with "$HOME" replaced by
// `home`; none when the text has no usable line.
std::optional<std::filesystem::path> user_dirs_videos(std::string_view user_dirs_text, const std::string& home);

}  // namespace orvex::platform::sys
