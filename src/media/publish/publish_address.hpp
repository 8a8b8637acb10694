// The address ffmpeg publishes to, built from a stream target, and the stream
// key as it stands in that address: in the key field, or carried in the url
// (the last part of its path, or its query's "key" parameter), and the other
// credentials the url carries (a user-info password, secret query values).
// The stream
// dry run and the target check use the same rule; the settings' save and the
// start-up move a key carried in a url into the key field, which the state
// file keeps protected (state/stream_keys.hpp).
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "state/model.hpp"

namespace orvex {

// Ingest hosts of the one provider whose ingest needs the "/app" path.
inline constexpr std::array<std::string_view, 2> kProviderIngestHosts = {
    "live.twitch.tv",
    "ingest.global-contribute.live-video.net",
};

// Whether the lower-cased url names a provider ingest host and lacks "/app".
bool needs_provider_app_path(std::string_view url);

// The url trimmed, without trailing "/", with "/app" added for the provider.
std::string publish_url(std::string_view url);

// The key trimmed and without leading "/": the form that appears in the
// address, and so the text to mask wherever ffmpeg's output is shown.
std::string publish_stream_key(std::string_view stream_key);

// A stream key carried in the url: the non-empty value of a "key" parameter
// of its query ("…/live?key=K"); else the part after the last "/" of a path
// with more than the application in it ("…/live/K"), or of any path where the
// provider's "/app" is still to be added. Empty when the url carries none.
std::string key_in_url(std::string_view url);

// What to mask wherever the address or ffmpeg's output is shown: the key,
// or, when the key field is empty, the key carried in the url (key_in_url);
// empty when the address holds no key.
std::string publish_secret(const RtmpTarget& target);

// Every secret of the address, to be masked wherever it or the library's
// output is shown: publish_secret when there is one, then the parts the url
// shows masked (base/url_credentials.hpp by state/stream_keys.hpp's
// url_mask_of: its credentials, and the path or the host's name of a url
// kept protected where a key may stand there) of at least
// kShortestMaskedPiece bytes, each once (a shorter one, "x=1", is masked by
// its place in the address alone: masking each "1" would garble the text).
std::vector<std::string> publish_secrets(const RtmpTarget& target);

// The url alone when the key is empty or the url already ends with "/<key>";
// the url with the key in its place when the url's query holds an empty
// "key=" (the form a key carried in the query is saved in); otherwise
// "<url>/<key>".
std::string build_publish_address(const RtmpTarget& target);

// A key carried in the url of a target with an empty key field goes into
// the key field, where only the same address comes of it (or where the
// provider's "/app" would have landed after the key, which the move mends):
// "…/live/K" becomes "…/live" with key K, "…/live?key=K" becomes
// "…/live?key=" with key K. False when nothing moved.
bool move_key_out_of_url(RtmpTarget& target);

// move_key_out_of_url on every target, with one log line per target moved
// naming its label; whether any moved.
bool move_keys_out_of_urls(AppSettings& settings);

}  // namespace orvex
