// The credentials an address carries besides the key field's stream key: its
// user-info, the stream name past its application and every query value. One
// rule for every place that keeps, shows, logs or exports an address: the
// state file keeps an address that carries any protected, and every text
// shown masks each of them by its place. The page holds a copy of the same
// rule (src-ui/modules/tables/stream.js), tested against this one.
//
// An address "scheme://user:password@host:port/application/stream?query",
// white space around it left aside:
// - the user-info, all of it: the user and the password (what follows the
//   first ":"), each where not empty. The user-info ends at the last "@"
//   before the first "/" or "?" after the scheme ("#" may stand in a
//   password; an "@" of the path is no user-info);
// - the stream name: every non-empty segment of the path after the first
//   one, the application ("…/live/KEY", "…/app/instance/KEY");
// - every query value, whatever its name: the query is everything after the
//   first "?" past the host ("#" begins no fragment: an ingest is sent it
//   as written), split on "&" and ";"; of "name=value" the value, the name
//   staying visible; of a parameter without "=", or whose name read
//   percent-decoded holds a "=" ("%74oken%3DT" is "token=T" to a server
//   that decodes before it splits), the whole parameter.
//
// A key can also stand where the rule sees the application
// ("rtmp://host/KEY", an earlier key left there) or in the host's name
// ("rtmp://KEY.ingest.example/live"): the rule cannot tell it from an
// application's or a host's name. An address the studio keeps protected for
// such a reason (state/target_url_secrets.hpp) is shown with that part masked
// too: its whole path after the host (UrlMask::path_too), its host's name
// (UrlMask::host_too), or both; its scheme and port, and a part that holds
// nothing, stay readable, so that the user can still tell where the stream
// goes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvex {

// Where one credential stands in an address: its offset and length.
struct UrlSpan {
  std::size_t at = 0;
  std::size_t size = 0;
  bool operator==(const UrlSpan&) const = default;
};

// `text` with each "%" and two hex digits read as the byte they name; any
// other "%" stays as it is.
std::string percent_decoded(std::string_view text);

// The non-empty credentials of `url` by the rule above, in the order they
// appear, without overlap.
std::vector<UrlSpan> url_credential_spans(std::string_view url);
std::vector<std::string> url_credentials(std::string_view url);

// What to mask of an address where it is shown: its credentials by the
// rule, and besides them its whole path after the host (from past the "/"
// that ends the host up to the query: the application and the stream name
// as one span), its host's name (up to its port; an IPv6 literal with its
// brackets), or both. The user-info and the query values stay masked as the
// rule finds them.
enum class UrlMask : unsigned { credentials = 0, path_too = 1, host_too = 2, host_and_path = 3 };

constexpr UrlMask operator|(UrlMask a, UrlMask b) {
  return static_cast<UrlMask>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool masks(UrlMask how, UrlMask part) {
  return (static_cast<unsigned>(how) & static_cast<unsigned>(part)) == static_cast<unsigned>(part);
}

// The mask for an address that the studio keeps protected
// (`kept_protected`) or not, where it is not known which part holds a
// secret: path_too for one kept protected in which the rule finds no
// credential, else credentials.
UrlMask url_mask_for(std::string_view url, bool kept_protected);

// The parts of `url` (path_too, host_too) in which `text` stands where the
// rule leaves it readable: an occurrence that lies wholly inside one of the
// rule's credentials is masked already. credentials for an empty `text` or
// one that stands nowhere else.
UrlMask url_parts_showing(std::string_view url, std::string_view text);

// The spans to mask of `url` by `how`, in order, without overlap
// (url_credential_spans for UrlMask::credentials), and their texts.
std::vector<UrlSpan> url_masked_spans(std::string_view url, UrlMask how);
std::vector<std::string> url_masked_texts(std::string_view url, UrlMask how);

// `url` with each span to mask by `how` replaced by `mask`.
std::string mask_url_credentials(std::string_view url, std::string_view mask, UrlMask how = UrlMask::credentials);

}  // namespace orvex
