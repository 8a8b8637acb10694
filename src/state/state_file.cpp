#include "state/state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <ctime>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "base/os_error.hpp"
#include "platform/secrets/protect.hpp"
#include "platform/sys/fd_io.hpp"
#include "platform/sys/folders.hpp"
#include "state/record_writers.hpp"

namespace orvex {
namespace fs = std::filesystem;
namespace {

Error os_failure(int errnum) { return fail(os_error_text(errnum)); }

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      len = 2, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    static const std::uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for_len[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

// The per-user base folder. "APPDATA" wins when it is set and valid UTF-8,
// even when empty (the paths then come out relative). Without it, this
// platform's roaming application-data folder stands in for the one Windows
// names by APPDATA: the XDG config home ($XDG_CONFIG_HOME, else
// $HOME/.config); "." only when neither is known. An APPDATA that is not
// valid UTF-8 counts as unset, as the studio has always treated it.
fs::path base_folder() {
  if (const char* appdata = std::getenv("APPDATA"); appdata && is_valid_utf8(appdata)) return fs::path(appdata);
  if (auto config = platform::sys::config_home()) return *config;
  return fs::path(".");
}

fs::path studio_folder() { return base_folder() / "orvex"; }

// Creates `dir` and its missing ancestors, each private to the user (0700).
// Folders that exist already are left as they are.
Result<void> make_private_dirs(const fs::path& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return success();
  fs::path prefix;
  for (auto part = dir.begin(); part != dir.end(); ++part) {
    prefix /= *part;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    int err = errno;
    if (err != EEXIST) return os_failure(err);
    if (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // A file in the way of an ancestor: the next step reports "Not a directory".
    if (std::next(part) == dir.end()) return os_failure(err);
  }
  return success();
}

// Writes `text` as the whole content of `path` (created 0600 or truncated) and
// flushes it to stable storage, so that a rename after it never exposes an
// empty or partly written file after a crash.
Result<void> write_file_synced(const fs::path& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return os_failure(errno);
  auto failed = [fd](int err) {
    ::close(fd);
    return os_failure(err);
  };
  // An older file may have been made with a wider mode; the key-bearing state stays private.
  if (::fchmod(fd, 0600) != 0) return failed(errno);
  if (auto written = platform::sys::write_all(fd, text.data(), text.size()); !written) {
    ::close(fd);
    return written;
  }
  if (::fsync(fd) != 0) return failed(errno);
  if (::close(fd) != 0) return os_failure(errno);
  return success();
}

// The stream keys as they go into the file. An empty key is no secret and is
// written as it is, so a target without a key never needs the key store.
Result<std::vector<std::string>> protected_stream_keys(const AppSettings& settings) {
  std::vector<std::string> keys;
  keys.reserve(settings.rtmp_targets.size());
  for (const RtmpTarget& target : settings.rtmp_targets) {
    if (target.stream_key.empty()) {
      keys.emplace_back();
      continue;
    }
    auto sealed = secrets::protect(target.stream_key);
    if (!sealed) return std::move(sealed).error();
    keys.push_back(std::move(*sealed));
  }
  return keys;
}

Result<std::string> read_whole_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_failure(errno);
  std::string bytes;
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return os_failure(err);
    }
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

// Turns protected stream keys back into plain ones. A key that cannot be
// turned back (another account's file, a lost key) becomes empty, so the
// protected text never travels to the page or to ffmpeg as if it were a key.
void unprotect_stream_keys(AppSettings& settings) {
  for (RtmpTarget& target : settings.rtmp_targets) {
    if (!secrets::is_protected(target.stream_key)) continue;  // plain key from an older file
    auto plain = secrets::unprotect(target.stream_key);
    if (plain) {
      target.stream_key = std::move(*plain);
      continue;
    }
    target.stream_key.clear();
    log::warn("orvex", fmt::format("Could not unprotect the stream key of target '{}' ({}); it is left empty",
                                   target.label, plain.message()));
  }
}

Result<AppState> read_state_file(const fs::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return std::move(bytes).error();
  auto state = AppState::from_json_text(*bytes);
  if (!state) return std::move(state).error();
  unprotect_stream_keys(state->settings);
  return state;
}

std::string utc_digits_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

// Moves a state file that exists but could not be loaded out of the way, so
// that the first save of this run does not destroy what may still be
// recovered by hand. A missing file (first run) has nothing to keep.
void keep_unreadable_file(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  fs::path kept = path;
  kept += ".unreadable-" + utc_digits_now();
  if (::rename(path.c_str(), kept.c_str()) == 0)
    log::warn("orvex", fmt::format("Kept the unreadable state file as {}", kept.string()));
  else
    log::warn("orvex", fmt::format("Could not keep the unreadable state file {} ({})", path.string(),
                                   os_error_text(errno)));
}

}  // namespace

fs::path state_file_path() { return studio_folder() / "state.json"; }

fs::path diagnostics_dir() { return studio_folder() / "diagnostics"; }

Result<void> save_app_state(const AppState& state) {
  // Callers may hold the state lock shared, so two saves can meet here; each
  // writes its whole snapshot through the one temporary file in turn.
  static std::mutex save_mutex;
  std::lock_guard lock(save_mutex);

  const fs::path path = state_file_path();
  const fs::path dir = path.parent_path();
  if (!dir.empty()) {
    if (auto made = make_private_dirs(dir); !made) return made;
  }
  fs::path tmp = path;
  tmp.replace_extension("tmp");

  auto keys = protected_stream_keys(state.settings);
  if (!keys) return std::move(keys).error();
  const std::string text = write_app_state_pretty(state, *keys);

  if (auto written = write_file_synced(tmp, text); !written) return written;
  // state.tmp stays behind on failure; the next save overwrites it.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return os_failure(errno);
  // Makes the rename itself durable. A file system that cannot sync a folder
  // still has the new file in place, so a failure here does not fail the save.
  platform::sys::sync_folder(dir);
  return success();
}

AppState load_app_state_at_startup() {
  const fs::path path = state_file_path();
  auto loaded = read_state_file(path);
  if (loaded) return std::move(*loaded);
  log::warn("orvex", fmt::format("Could not load saved state ({}), using defaults", loaded.message()));
  keep_unreadable_file(path);
  return AppState::default_state();
}

}  // namespace orvex
