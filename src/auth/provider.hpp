// The identity provider: its base address (a setting) and the endpoints of
// its realm, and the client identifier of the studio.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace orvex {

// The environment variable that holds the provider's base address: a scheme
// and a host with an optional port, such as "https://id.example.org".
inline constexpr const char* kAuthBaseUrlVariable = "ORVEX_AUTH_BASE_URL";
inline constexpr std::string_view kAuthClientId = "orvex";

struct ProviderEndpoints {
  std::string authorize;
  std::string token;
  std::string userinfo;
  std::string logout;
};

// The endpoints under `base_url`. https is required; plain http only for a
// loopback host (127.0.0.1, [::1], localhost). One trailing "/" is dropped;
// a path, query, fragment or user part is refused.
Result<ProviderEndpoints> provider_endpoints(std::string_view base_url);

// The endpoints from ORVEX_AUTH_BASE_URL, or why there are none.
Result<ProviderEndpoints> provider_endpoints_from_env();

}  // namespace orvex
