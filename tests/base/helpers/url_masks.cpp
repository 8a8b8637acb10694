// Prints the native rule's reading of each address of the JSON array read from standard
// input as one JSON array: for each, the credentials it carries, the address masked with
// "***", and masked so as it would be were the studio to keep it protected ("kept": its
// whole path after the host too where the rule finds nothing). An entry may also be an
// object { url, key, earlier_url, earlier_key }: a target whose settings replace a stored
// one; its "kept" is then the address as the studio shows it after the settings are carried
// over (the parts that held the earlier key masked too). The page's copy of the rule is
// compared with it (tests/page/address-masks.test.js).
#include <iostream>
#include <iterator>
#include <string>

#include "base/url_credentials.hpp"
#include "state/model.hpp"
#include "state/stream_keys.hpp"

namespace {

std::string text_of(const orvex::JsonValue& given, const char* name) {
  return given.is_object() && given.contains(name) && given[name].is_string() ? given[name].get<std::string>()
                                                                                : std::string();
}

}  // namespace

int main() {
  const std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  const orvex::JsonValue urls = orvex::JsonValue::parse(input, nullptr, false);
  if (!urls.is_array()) return 2;
  orvex::JsonValue out = orvex::JsonValue::array();
  for (const orvex::JsonValue& given : urls) {
    const std::string url = given.is_string() ? given.get<std::string>() : text_of(given, "url");
    orvex::UrlMask kept = orvex::url_mask_for(url, true);
    if (given.is_object()) {
      orvex::AppSettings stored, incoming;
      stored.rtmp_targets = {{"A", text_of(given, "earlier_url"), text_of(given, "earlier_key"), std::nullopt}};
      incoming.rtmp_targets = {{"A", url, text_of(given, "key"), std::nullopt}};
      orvex::carry_unreadable_keys(stored, incoming);
      kept = orvex::url_mask_of(incoming.rtmp_targets[0]);
    }
    out.push_back({{"url", url},
                   {"credentials", orvex::url_credentials(url)},
                   {"masked", orvex::mask_url_credentials(url, "***")},
                   {"kept", orvex::mask_url_credentials(url, "***", kept)}});
  }
  std::cout << out.dump() << "\n";
  return 0;
}
