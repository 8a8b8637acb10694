// The HTTP client of the sign-in (libcurl): form posts and bearer-token gets,
// each under the client's connect and total time limits and its limit on the
// size of an answer. Error texts name the address and libcurl's reason, never
// a token or a form value.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace orvex {

struct HttpClientSettings {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds total_timeout{std::chrono::seconds(30)};
  // A longer answer ends the request with "the answer is larger than 1 MiB".
  std::size_t max_body_bytes = std::size_t{1} << 20;
};

struct HttpResponse {
  long status = 0;
  std::string content_type;
  std::string body;
};

using FormPairs = std::vector<std::pair<std::string, std::string>>;

class HttpClient {
 public:
  HttpClient() = default;
  explicit HttpClient(HttpClientSettings settings) : settings_(settings) {}

  const HttpClientSettings& settings() const { return settings_; }

  // POST with Content-Type application/x-www-form-urlencoded.
  Result<HttpResponse> post_form(const std::string& url, const FormPairs& form) const;
  // GET with "Authorization: Bearer <token>".
  Result<HttpResponse> get_with_bearer(const std::string& url, const std::string& token) const;

 private:
  HttpClientSettings settings_;
};

}  // namespace orvex
