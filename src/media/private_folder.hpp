// A folder only this user can enter (0700), made in the temporary folder and
// removed with everything in it when the object goes.
#pragma once

#include <filesystem>

#include "base/result.hpp"

namespace orvex {

class PrivateFolder {
 public:
  // "<temporary folder>/<prefix>XXXXXX"; the temporary folder is /tmp when
  // its path holds anything but letters, digits, '/', '.', '_' and '-', so
  // that the paths inside can be written into an ffmpeg filter graph as they are.
  static Result<PrivateFolder> make(const std::string& prefix);
  PrivateFolder(PrivateFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  PrivateFolder& operator=(PrivateFolder&& other) noexcept;
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  ~PrivateFolder();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit PrivateFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Letters, digits, '/', '.', '_' and '-' only.
bool is_plain_path(const std::string& path);

}  // namespace orvex
