// Prints the native rule's reading of each address of the JSON array of
// texts read from standard input as one JSON array: for each, the credentials it carries,
// the address masked with "***", and masked so as it would be were the studio to keep it
// protected ("kept": its whole path after the host too where the rule finds nothing). The
// page's copy of the rule is compared with it (tests/page/address-masks.test.js).
#include <iostream>
#include <iterator>
#include <string>

#include "base/url_credentials.hpp"
#include "state/model.hpp"

int main() {
  const std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  const orvex::JsonValue urls = orvex::JsonValue::parse(input, nullptr, false);
  if (!urls.is_array()) return 2;
  orvex::JsonValue out = orvex::JsonValue::array();
  for (const orvex::JsonValue& given : urls) {
    const std::string url = given.is_string() ? given.get<std::string>() : std::string();
    out.push_back({{"url", url},
                   {"credentials", orvex::url_credentials(url)},
                   {"masked", orvex::mask_url_credentials(url, "***")},
                   {"kept", orvex::mask_url_credentials(url, "***", orvex::url_mask_for(url, true))}});
  }
  std::cout << out.dump() << "\n";
  return 0;
}
