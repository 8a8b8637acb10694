// The address ffmpeg publishes to, built from a stream target. The stream
// dry run and the target check use the same rule.
#pragma once

#include <array>
#include <string>
#include <string_view>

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

// What to mask wherever the address or ffmpeg's output is shown: the key,
// or, when the key field is empty, a key typed into the url (the part after
// the last "/" of a path with more than the application in it, or of any path
// where the provider's "/app" is still to be added); empty when the address
// holds no key.
std::string publish_secret(const RtmpTarget& target);

// The url alone when the key is empty or the url already ends with "/<key>";
// otherwise "<url>/<key>".
std::string build_publish_address(const RtmpTarget& target);

}  // namespace orvex
