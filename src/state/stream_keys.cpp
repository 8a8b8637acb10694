#include "state/stream_keys.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.hpp"
#include "base/url_credentials.hpp"
#include "base/utf8.hpp"
#include "platform/secrets/protect.hpp"

namespace orvex {

Result<std::vector<std::string>> stored_stream_keys(const AppSettings& settings) {
  std::vector<std::string> keys;
  keys.reserve(settings.rtmp_targets.size());
  for (const RtmpTarget& target : settings.rtmp_targets) {
    if (target.stream_key.empty()) {
      keys.push_back(target.unreadable_key);
      continue;
    }
    auto sealed = secrets::protect(target.stream_key);
    if (!sealed) return std::move(sealed).error();
    keys.push_back(std::move(*sealed));
  }
  return keys;
}

Result<std::vector<std::string>> stored_target_urls(const AppSettings& settings) {
  std::vector<std::string> urls;
  urls.reserve(settings.rtmp_targets.size());
  for (const RtmpTarget& target : settings.rtmp_targets) {
    if (target.url.empty() && !target.unreadable_url.empty()) {
      urls.push_back(target.unreadable_url);
    } else if (url_credentials(target.url).empty()) {
      urls.push_back(target.url);
    } else {
      auto sealed = secrets::protect(target.url);
      if (!sealed) return std::move(sealed).error();
      urls.push_back(std::move(*sealed));
    }
  }
  return urls;
}

void unprotect_stream_keys(AppSettings& settings) {
  for (RtmpTarget& target : settings.rtmp_targets) {
    if (secrets::is_protected(target.url)) {
      auto plain = secrets::unprotect(target.url);
      if (plain) {
        target.url = std::move(*plain);
      } else {
        target.unreadable_url = std::move(target.url);
        target.url.clear();
        log::warn(log::kProgramLogTarget,
                  "Could not unprotect the url of target '{}' ({}); it is kept as stored "
                  "and needs re-entering until it can be read",
                  target.label, plain.message());
      }
    }
    if (!secrets::is_protected(target.stream_key)) continue;  // plain key from an older file
    auto plain = secrets::unprotect(target.stream_key);
    if (plain) {
      target.stream_key = std::move(*plain);
      continue;
    }
    // The protected text never travels to the page or to ffmpeg as if it were a key.
    target.unreadable_key = std::move(target.stream_key);
    target.stream_key.clear();
    log::warn(log::kProgramLogTarget,
              "Could not unprotect the stream key of target '{}' ({}); it is kept as stored "
              "and needs re-entering until it can be read",
              target.label, plain.message());
  }
}

void retry_unreadable_keys(AppSettings& settings) {
  for (RtmpTarget& target : settings.rtmp_targets) {
    if (!target.unreadable_url.empty()) {
      if (auto plain = secrets::unprotect(target.unreadable_url)) {
        target.url = std::move(*plain);
        target.unreadable_url.clear();
        log::info(log::kProgramLogTarget, "The url of target '{}' can be read again", target.label);
      }
    }
    if (target.unreadable_key.empty()) continue;
    auto plain = secrets::unprotect(target.unreadable_key);
    if (!plain) continue;
    target.stream_key = std::move(*plain);
    target.unreadable_key.clear();
    log::info(log::kProgramLogTarget, "The stream key of target '{}' can be read again", target.label);
  }
}

void carry_unreadable_keys(const AppSettings& stored, AppSettings& incoming) {
  const std::size_t n = std::min(stored.rtmp_targets.size(), incoming.rtmp_targets.size());
  for (std::size_t i = 0; i < n; ++i) {
    RtmpTarget& target = incoming.rtmp_targets[i];
    if (target.stream_key.empty() && target.unreadable_key.empty())
      target.unreadable_key = stored.rtmp_targets[i].unreadable_key;
    if (utf8::trim(target.url).empty() && target.unreadable_url.empty())
      target.unreadable_url = stored.rtmp_targets[i].unreadable_url;
  }
}

}  // namespace orvex
