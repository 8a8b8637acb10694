#include "media/engine/ai_sidecar_status.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.hpp"
#include "state/record_writing.hpp"

namespace orvex {
namespace {

// The value of a variable that is set, valid UTF-8, and not blank, with
// surrounding Unicode white space removed.
std::optional<std::string> trimmed_env(const char* name) {
  const char* raw = std::getenv(name);
  if (!raw) return std::nullopt;
  std::string_view s(raw);
  if (!utf8::is_valid(s)) return std::nullopt;
  std::string_view trimmed = utf8::trim(s);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

AiSidecarStatus ai_sidecar_status() {
  AiSidecarStatus status;
  status.executable = trimmed_env("ORVEX_MEDIAPIPE_SIDECAR");
  status.configured = status.executable.has_value();
  if (status.executable) {
    struct stat st {};
    // stat follows links, so the entry seen is never a link itself.
    status.available = ::stat(status.executable->c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  }
  status.custom_args = trimmed_env("ORVEX_MEDIAPIPE_SIDECAR_ARGS").has_value();
  return status;
}

void AiSidecarStatus::serialize(std::string& out) const {
  json::CompactWriter w(out);
  schema::write_value(w, *this);
}

}  // namespace orvex
