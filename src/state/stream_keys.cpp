#include "state/stream_keys.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.hpp"
#include "base/url_credentials.hpp"
#include "base/utf8.hpp"
#include "platform/secrets/protect.hpp"
#include "state/target_url_secrets.hpp"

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

namespace {

// Whether `url` holds a key that `earlier` had: its key field's, or one of
// the parts its url showed masked (its credentials, or a part of a url kept
// protected that may hold a key). Adds to `parts` each part of `url` in
// which its key field's key or such a part stands where the rule leaves it
// readable. A credential of the rule marks no part: it may be short ("x=1")
// and stand in a host or an application by chance; one that moved out of
// its place leaves a url in which the rule may find nothing, shown with its
// path masked (url_mask_of).
bool holds_a_key_of(std::string_view url, const RtmpTarget& earlier, UrlMask& parts) {
  bool holds = false;
  auto look_for = [&](std::string_view key, bool marks_parts) {
    if (key.empty() || url.find(key) == std::string_view::npos) return;
    holds = true;
    if (marks_parts) parts = parts | url_parts_showing(url, key);
  };
  look_for(bare_key(earlier.stream_key), true);
  const std::vector<std::string> credentials = url_credentials(earlier.url);
  for (const std::string& shown : url_masked_texts(earlier.url, url_mask_of(earlier)))
    look_for(shown, std::find(credentials.begin(), credentials.end(), shown) == credentials.end());
  return holds;
}

}  // namespace

void mark_url_kept_protected(const AppSettings& stored, RtmpTarget& target) {
  if (target.url.empty()) return;
  for (const RtmpTarget& earlier : stored.rtmp_targets) {
    UrlMask parts = UrlMask::credentials;
    const bool same = target.url == earlier.url && keeps_a_secret(earlier);
    if (same) parts = url_mask_of(earlier);
    if (holds_a_key_of(target.url, earlier, parts) || same) {
      target.url_kept_protected = true;
      target.url_parts_kept_secret = target.url_parts_kept_secret | parts;
    }
  }
}

Result<std::vector<std::string>> stored_target_urls(const AppSettings& settings) {
  std::vector<std::string> urls;
  urls.reserve(settings.rtmp_targets.size());
  for (const RtmpTarget& target : settings.rtmp_targets) {
    if (target.url.empty() && !target.unreadable_url.empty()) {
      urls.push_back(target.unreadable_url);
    } else if (!keeps_a_secret(target)) {
      urls.push_back(target.url);
    } else {
      auto sealed = secrets::protect(target.url);
      if (!sealed) return std::move(sealed).error();
      urls.push_back(std::move(*sealed));
    }
  }
  return urls;
}

namespace {

// A protected `held` (a plain one from an older file stays as it is) turned
// back; one that cannot be is moved to `unreadable` with one warning naming
// `what` and the target: the protected text never travels to the page or to
// the publish as if it were the plain one.
void unprotect_one(std::string& held, std::string& unreadable, std::string_view what, const std::string& label) {
  if (!secrets::is_protected(held)) return;
  auto plain = secrets::unprotect(held);
  if (plain) {
    held = std::move(*plain);
    return;
  }
  unreadable = std::move(held);
  held.clear();
  log::warn(log::kProgramLogTarget,
            "Could not unprotect the {} of target '{}' ({}); it is kept as stored "
            "and needs re-entering until it can be read",
            what, label, plain.message());
}

// Another try at an unreadable text; silent while it still fails.
void retry_one(std::string& held, std::string& unreadable, std::string_view what, const std::string& label) {
  if (unreadable.empty()) return;
  auto plain = secrets::unprotect(unreadable);
  if (!plain) return;
  held = std::move(*plain);
  unreadable.clear();
  log::info(log::kProgramLogTarget, "The {} of target '{}' can be read again", what, label);
}

}  // namespace

void unprotect_stream_keys(AppSettings& settings) {
  for (RtmpTarget& target : settings.rtmp_targets) {
    target.url_kept_protected = secrets::is_protected(target.url);
    unprotect_one(target.url, target.unreadable_url, "url", target.label);
    unprotect_one(target.stream_key, target.unreadable_key, "stream key", target.label);
  }
}

void retry_unreadable_keys(AppSettings& settings) {
  for (RtmpTarget& target : settings.rtmp_targets) {
    retry_one(target.url, target.unreadable_url, "url", target.label);
    retry_one(target.stream_key, target.unreadable_key, "stream key", target.label);
  }
}

void carry_unreadable_keys(const AppSettings& stored, AppSettings& incoming) {
  // A url stays protected when it is one that is kept protected now, or holds
  // a key that a target had until now (the targets may come in another order).
  for (RtmpTarget& target : incoming.rtmp_targets) mark_url_kept_protected(stored, target);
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
