/*
 * Both request methods build their header list and hand it to perform, which runs one blocking
 * transfer on a fresh libcurl handle. The body is gathered through keep_body into the response,
 * and failures become one line of text. An HTTP error status is not a failure here: the caller
 * gets it in the response and must look at it.
 */
#include "auth/http_client.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "auth/form_encoding.hpp"

namespace orvex {
namespace {

// libcurl's global set-up must not run twice at the same time, so call_once guards it against
// requests on several threads.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The answer's body, kept up to the client's limit.
struct BodySink {
  std::string* body;
  std::size_t limit;
  // Tells a transfer that keep_body ended from one that libcurl ended for its own reasons.
  bool too_large = false;
};

std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  std::size_t n = size * count;
  // Checked before the append, so the body never passes the limit; an answer of exactly the limit
  // is kept.
  if (sink->body->size() + n > sink->limit) {
    sink->too_large = true;
    return 0;  // ends the transfer
  }
  sink->body->append(data, n);
  return n;
}

std::string too_large_text(std::size_t limit) {
  // Whole multiples of 1048576 are named in MiB: 2097152 gives "2 MiB", while 1500000 is given in
  // bytes.
  if (limit % (std::size_t{1} << 20) == 0) return "the answer is larger than " + std::to_string(limit >> 20) + " MiB";
  return "the answer is larger than " + std::to_string(limit) + " bytes";
}

// One request, start to finish. `headers` may hold a credential: it goes to
// libcurl only and never into an error text.
Result<HttpResponse> perform(const HttpClientSettings& settings, const std::string& url, const std::string* post_body,
                             curl_slist* headers) {
  init_curl_once();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail("error sending request for url (" + url + "): could not create an HTTP request");
  CURL* h = easy.get();
  HttpResponse response;
  BodySink sink{&response.body, settings.max_body_bytes};
  // Starts empty so that a failure without a detailed message can be told apart and falls back to
  // curl_easy_strerror.
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_timeout.count()));
  // The provider's own endpoints are called; a redirect elsewhere is not followed.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, keep_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // An announced length over the limit is refused before the body comes.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(settings.max_body_bytes));
  curl_easy_setopt(h, CURLOPT_USERAGENT, "orvex");
  if (headers != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (post_body != nullptr) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps only the pointer, so the caller's body must live until the transfer ends. The
    // explicit size below spares it from measuring the text up to a zero byte.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, post_body->c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
  }
  CURLcode code = curl_easy_perform(h);
  // Comes before the general check because a transfer ended by keep_body shows up as a plain write
  // error. The second condition is the announced length that was refused.
  if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED)
    return fail("error sending request for url (" + url + "): " + too_large_text(settings.max_body_bytes));
  if (code != CURLE_OK) {
    std::string reason = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(code);
    return fail("error sending request for url (" + url + "): " + reason);
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  // The text belongs to the handle and goes with it, so it is copied into the response; an answer
  // without a Content-Type leaves the field empty.
  char* type = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr) response.content_type = type;
  return response;
}

}  // namespace

Result<HttpResponse> HttpClient::post_form(const std::string& url, const FormPairs& form) const {
  std::string body = form_encode(form);
  // libcurl does not copy the list, so it has to outlive perform; the unique_ptr frees it
  // afterwards.
  std::unique_ptr<curl_slist, ListDeleter> headers(
      curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded"));
  return perform(settings_, url, &body, headers.get());
}

Result<HttpResponse> HttpClient::get_with_bearer(const std::string& url, const std::string& token) const {
  std::string authorization = "Authorization: Bearer " + token;
  // curl_slist_append copies the string, so the list does not depend on authorization.
  std::unique_ptr<curl_slist, ListDeleter> headers(curl_slist_append(nullptr, authorization.c_str()));
  return perform(settings_, url, nullptr, headers.get());
}

}  // namespace orvex
