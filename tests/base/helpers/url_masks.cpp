// Prints the native rule's reading of each address read from standard input
// (one a line) as one JSON array: for each, the credentials it carries and
// the address masked with "***". The page's copy of the rule is compared
// with it (tests/page/address-masks.test.js).
#include <iostream>
#include <string>

#include "base/url_credentials.hpp"
#include "state/model.hpp"

int main() {
  orvex::JsonValue out = orvex::JsonValue::array();
  for (std::string line; std::getline(std::cin, line);)
    out.push_back({{"url", line},
                   {"credentials", orvex::url_credentials(line)},
                   {"masked", orvex::mask_url_credentials(line, "***")}});
  std::cout << out.dump() << "\n";
  return 0;
}
