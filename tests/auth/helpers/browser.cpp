// A stand-in for the user's browser: fetches the address it is given,
// follows redirects as a browser would, and reports the final answer as
// "<status>\n<body>" on standard output, or appended to the file named by
// ORVEX_TEST_BROWSER_OUT (when the desktop launched it, nobody reads its output).
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::size_t keep(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: browser <url>\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* h = curl_easy_init();
  std::string body;
  curl_easy_setopt(h, CURLOPT_URL, argv[1]);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, keep);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  CURLcode code = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  std::string report = code == CURLE_OK ? std::to_string(status) + "\n" + body
                                        : std::string("failed\n") + curl_easy_strerror(code);
  if (const char* out = std::getenv("ORVEX_TEST_BROWSER_OUT")) {
    if (FILE* f = std::fopen(out, "a")) {
      std::fputs(report.c_str(), f);
      std::fclose(f);
    }
  } else {
    std::fputs(report.c_str(), stdout);
  }
  return code == CURLE_OK ? 0 : 1;
}
