/*
 * Turns one base address into the four endpoint addresses by checking it and appending a fixed
 * path. Nothing is contacted, so a wrong but well-formed host passes here.
 */
#include "auth/provider.hpp"

#include <cstdlib>

#include "base/ascii_case.hpp"

namespace orvex {
namespace {

constexpr std::string_view kRealmPath = "/realms/kestrelware/protocol/openid-connect/";

// The host of an authority without its port ("[::1]:8080" -> "[::1]").
std::string_view host_of(std::string_view authority) {
  // An IPv6 address has colons of its own, so its end is the bracket. Without a closing one the
  // whole text is returned, which matches no loopback name.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
  }
  return authority.substr(0, authority.find(':'));
}

bool is_loopback_host(std::string_view host) {
  // The length check turns the prefix test into a whole-name test; "localhost.example" would pass
  // otherwise.
  return host == "127.0.0.1" || host == "[::1]" || (host.size() == 9 && starts_with_ascii_lower(host, "localhost"));
}

}  // namespace

Result<ProviderEndpoints> provider_endpoints(std::string_view base_url) {
  std::string_view rest = base_url;
  bool https = starts_with_ascii_lower(rest, "https://");
  bool http = !https && starts_with_ascii_lower(rest, "http://");
  if (!https && !http) return fail("the sign-in provider address must start with https://");
  std::string_view scheme = https ? "https://" : "http://";
  rest.remove_prefix(scheme.size());
  // Drops one slash only: "host/" is accepted, "host//" is refused below.
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // Must come before the loopback test: in "localhost:1@other" host_of would see "localhost"
  // although the host is "other".
  if (rest.empty() || rest.find_first_of("/?#@ \t\r\n\\") != std::string_view::npos)
    return fail("the sign-in provider address must be a scheme and a host only");
  if (http && !is_loopback_host(host_of(rest)))
    return fail("the sign-in provider address must use https unless it is a loopback address");
  std::string base = std::string(scheme) + std::string(rest) + std::string(kRealmPath);
  return ProviderEndpoints{base + "auth", base + "token", base + "userinfo", base + "logout"};
}

Result<ProviderEndpoints> provider_endpoints_from_env() {
  const char* value = std::getenv(kAuthBaseUrlVariable);
  // An empty variable counts as unset, so it gets this message and not the one about the scheme.
  if (value == nullptr || *value == '\0')
    return fail(std::string("sign-in is not configured: ") + kAuthBaseUrlVariable + " is not set");
  return provider_endpoints(value);
}

}  // namespace orvex
