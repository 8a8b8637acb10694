// Runs one protected-storage step in its own process, for tests that need a
// fresh process or a private session bus:
//   secrets_probe protect <text>     prints the protected text
//   secrets_probe unprotect <text>   prints the plain text
//   secrets_probe service-key        exits 0 when the Secret Service holds the key
// Failures print their message on the error stream and exit 1.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/secrets/key_store.hpp"
#include "platform/secrets/protect.hpp"

namespace secrets = orvex::secrets;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: secrets_probe protect|unprotect|service-key [text]\n");
    return 2;
  }
  std::string command = argv[1];
  if (command == "service-key") {
    if (!secrets::secret_service_available()) {
      std::fprintf(stderr, "no Secret Service on this bus\n");
      return 1;
    }
    auto key = secrets::make_secret_service_store({})->load();
    if (!key) {
      std::fprintf(stderr, "%s\n", key.message().c_str());
      return 1;
    }
    return *key ? 0 : 1;
  }
  if (argc < 3) return 2;
  auto result = command == "protect" ? secrets::protect(argv[2]) : secrets::unprotect(argv[2]);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.message().c_str());
    return 1;
  }
  std::fwrite(result->data(), 1, result->size(), stdout);
  return 0;
}
