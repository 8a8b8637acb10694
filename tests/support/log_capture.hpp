// Collects the log lines written while the object lives.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"

namespace orvex::test {

// Hands the logger a static function and its own address, and keep() stores the lines that arrive.
// That address has to stay good until the destructor passes null in its place, so copying is
// deleted. The mutex guards the list because lines may be read while others are being written.
class LogCapture {
 public:
  LogCapture() { log::capture_lines(&LogCapture::keep, this); }
  ~LogCapture() { log::capture_lines(nullptr, nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Lines holding `text`.
  std::vector<std::string> matching(std::string_view text) const {
    std::vector<std::string> out;
    // Loops over the copy from lines(), so the lock is already released while searching.
    for (auto& line : lines())
      if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
  }

 private:
  static void keep(std::string_view line, void* ctx) {
    auto* self = static_cast<LogCapture*>(ctx);
    std::lock_guard lock(self->mutex_);
    self->lines_.emplace_back(line);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace orvex::test
