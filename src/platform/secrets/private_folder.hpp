// Folders for the key material: created owner-only.
#pragma once

#include <filesystem>

#include "base/result.hpp"

namespace orvex::secrets {

// Creates `dir` and any missing folder above it with mode 0700. Folders that
// already exist are left as they are.
Result<void> create_private_folders(const std::filesystem::path& dir);

}  // namespace orvex::secrets
