// The loopback identity provider of the sign-in tests as a program, for tests
// that are not C++ (the page tests): prints "listening <base url>" and serves
// until its standard input ends. Each input line changes the script of the
// next flows: "token_error", "hang_token", "error_redirect" or "reset".
#include <cstdio>
#include <iostream>
#include <string>

#include "support/oidc_provider.hpp"

int main() {
  orvex::test::TestOidcProvider provider;
  std::printf("listening %s\n", provider.base_url().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    orvex::test::ProviderScript script;
    if (line == "token_error") script.token_error = true;
    else if (line == "hang_token") script.hang_token = true;
    else if (line == "error_redirect") script.error_redirect = true;
    else if (line != "reset") continue;
    provider.set_script(script);
    std::printf("scripted %s\n", line.c_str());
    std::fflush(stdout);
  }
  return 0;
}
