// Per-user folders of the desktop session (XDG base directories).
#pragma once

#include <filesystem>
#include <optional>

namespace orvex::platform::sys {

// The roaming application-data folder of this platform: $XDG_CONFIG_HOME, else
// $HOME/.config. None when neither variable gives an absolute path.
std::optional<std::filesystem::path> config_home();

// The user's data folder: $XDG_DATA_HOME, else $HOME/.local/share. None when
// neither variable gives an absolute path.
std::optional<std::filesystem::path> data_home();

}  // namespace orvex::platform::sys
