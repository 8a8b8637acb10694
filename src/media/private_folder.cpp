#include "media/private_folder.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/os_error.hpp"

namespace orvex {

namespace fs = std::filesystem;

bool is_plain_path(const std::string& path) {
  return !path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
           c == '_' || c == '-';
  });
}

Result<PrivateFolder> PrivateFolder::make(const std::string& prefix) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec || !is_plain_path(base.string())) base = "/tmp";
  std::string pattern = (base / (prefix + "XXXXXX")).string();
  // mkdtemp makes it 0700.
  if (::mkdtemp(pattern.data()) == nullptr) return fail("cannot make a private folder: " + os_error_text(errno));
  return PrivateFolder(fs::path(pattern));
}

PrivateFolder& PrivateFolder::operator=(PrivateFolder&& other) noexcept {
  if (this != &other) {
    PrivateFolder gone(std::move(*this));
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

PrivateFolder::~PrivateFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace orvex
