// One answer of a custom-scheme request, as the web view layer sends it.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace orvex::platform::webview {

struct SchemeResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::vector<unsigned char> body;
};

}  // namespace orvex::platform::webview
