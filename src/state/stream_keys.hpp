// The stream keys of the stored targets between memory (plain) and the state
// file (protected), and the keys that could not be turned back: those are
// kept as they were stored, never replaced by an empty key, until they can be
// read again or a new key is given. A url that carries credentials
// (base/url_credentials.hpp: its user-info, a stream name after the
// application, a query value), or the key field's key, is kept protected
// whole in the same way, and so is one that cannot be turned back
// (RtmpTarget::unreadable_url).
//
// A key the key store cannot turn back at the load (it does not answer: a
// key file open to others, a locked keyring; or it holds another key) is kept
// in RtmpTarget::unreadable_key with an empty stream_key and one warning;
// every save writes that text back unchanged, get_settings shows the target
// with "stream_key_note": "key needs re-entering", a save_settings target
// without a key keeps the stored key at its place, and each save_settings
// tries to read it again; a new key replaces it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/url_credentials.hpp"
#include "state/model.hpp"
#include "state/target_url_secrets.hpp"

namespace orvex {

// What get_settings shows beside a target whose key needs re-entering.
inline constexpr std::string_view kKeyNeedsReentering = "key needs re-entering";

// The "stream_key" member of each target as it goes into the file: the
// protected form of a plain key, an unreadable key as it was stored, an empty
// key as it is (no key store needed for it).
Result<std::vector<std::string>> stored_stream_keys(const AppSettings& settings);

// The "url" member of each target as it goes into the file: the protected
// form of a url that carries credentials (a path past the application may
// hold a key, the key field's or an earlier one), holds the key field's key
// anywhere, or is marked RtmpTarget::url_kept_protected (it may hold an
// earlier key); an unreadable url as it was stored; any other url as it is.
Result<std::vector<std::string>> stored_target_urls(const AppSettings& settings);

// `target` marked url_kept_protected when its url is one that a target of
// `stored` keeps protected, or holds a key a stored target had (in its key
// field, or among what its url shows masked). A target that comes with a
// command (a start, a dry run) carries no mark: this gives it the one the
// stored settings give its url.
void mark_url_kept_protected(const AppSettings& stored, RtmpTarget& target);

// After a load: protected keys and urls turned back into plain ones, each
// url that stood protected marked url_kept_protected. A key that cannot
// be turned back is kept as stored (`unreadable_key`) with an empty
// `stream_key` and one warning naming the target; plain keys of older files
// stay as they are.
void unprotect_stream_keys(AppSettings& settings);

// Another try at the unreadable keys and urls (the key store may answer again): each
// key read now becomes the target's plain key. Silent when it still fails.
void retry_unreadable_keys(AppSettings& settings);

// Settings about to replace `stored`: a target that comes without a key
// (without a url) keeps the unreadable key (url) of the stored target at its
// place. Each url is marked as mark_url_kept_protected marks it: an address
// that carried the old key stays protected once the key field holds a new
// one, and across starts.
void carry_unreadable_keys(const AppSettings& stored, AppSettings& incoming);

}  // namespace orvex
