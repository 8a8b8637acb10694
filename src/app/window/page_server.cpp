/*
 * Answers the web view's page requests from the embedded files. An address is reduced to a name,
 * the name is tried under several keys, and the file found gets a content type and headers. HTML
 * pages pass through one more step: their placeholders are replaced by fresh nonces, and the same
 * nonces go into the policy header, so body and header have to come from the same call. Nothing is
 * kept between requests; the nonces come from a source the caller supplies.
 */
#include "app/window/page_server.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "platform/webview/page_origin.hpp"

namespace orvex::app {
namespace {

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence at `i`, or 0 when it is not one.
std::size_t utf8_sequence(const std::string& s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n;
  // The smallest code point that needs this length; a lower one is an overlong form. C0 AF yields
  // 0x2F, below 0x80, and is refused.
  unsigned min;
  unsigned cp;
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) { n = 2; min = 0x80; cp = b & 0x1F; }
  else if ((b & 0xF0) == 0xE0) { n = 3; min = 0x800; cp = b & 0x0F; }
  else if ((b & 0xF8) == 0xF0) { n = 4; min = 0x10000; cp = b & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

std::string percent_decode(std::string_view text) {
  std::string raw;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text; a broken escape such as "%zz" or a final "%4" stays as
    // it is.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        raw.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    raw.push_back(text[i]);
  }
  // A second pass, because one character may span several escapes: "%C3%A9" gives two raw bytes
  // that are valid only together. Each byte that starts no valid sequence becomes U+FFFD.
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    std::size_t n = utf8_sequence(raw, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(raw, i, n);
      i += n;
    }
  }
  return out;
}

std::string content_type_for(std::string_view key, const Bytes& bytes) {
  // SVG is text and has no signature to find, so its name decides first; after that the leading
  // bytes outrank the name, so JPEG data under a .png key is sent as image/jpeg.
  if (ends_with(key, ".svg")) return "image/svg+xml";
  auto starts = [&](std::initializer_list<unsigned char> sig) {
    if (bytes.size() < sig.size()) return false;
    return std::equal(sig.begin(), sig.end(), bytes.begin());
  };
  if (starts({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return "image/png";
  if (starts({0xFF, 0xD8, 0xFF})) return "image/jpeg";
  if (starts({'G', 'I', 'F', '8'})) return "image/gif";
  if (starts({0x00, 0x00, 0x01, 0x00})) return "image/x-icon";
  if (bytes.size() >= 12 && starts({'R', 'I', 'F', 'F'}) && std::memcmp(bytes.data() + 8, "WEBP", 4) == 0) {
    return "image/webp";
  }
  if (ends_with(key, ".html")) return "text/html";
  if (ends_with(key, ".js") || ends_with(key, ".mjs")) return "text/javascript";
  if (ends_with(key, ".css")) return "text/css";
  if (ends_with(key, ".json")) return "application/json";
  if (ends_with(key, ".png")) return "image/png";
  if (ends_with(key, ".woff2")) return "font/woff2";
  if (ends_with(key, ".txt")) return "text/plain";
  return "application/octet-stream";
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

std::vector<Directive> split_policy(std::string_view policy) {
  std::vector<Directive> out;
  std::size_t pos = 0;
  while (pos <= policy.size()) {
    std::size_t end = policy.find(';', pos);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view part = policy.substr(pos, end - pos);
    std::vector<std::string> words;
    std::size_t w = 0;
    while (w < part.size()) {
      while (w < part.size() && (part[w] == ' ' || part[w] == '\t')) ++w;
      std::size_t start = w;
      while (w < part.size() && part[w] != ' ' && part[w] != '\t') ++w;
      if (w > start) words.emplace_back(part.substr(start, w - start));
    }
    // Empty parts, as after a closing semicolon, give no directive; otherwise the first word is
    // the name and the rest its sources.
    if (!words.empty()) out.push_back({words[0], {words.begin() + 1, words.end()}});
    pos = end + 1;
  }
  return out;
}

std::string join_policy(const std::vector<Directive>& directives) {
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) out += " " + s;
  }
  return out;
}

std::vector<std::string> replace_placeholders(std::string& document, std::string_view placeholder,
                                              const NonceSource& nonces) {
  std::vector<std::string> found;
  std::size_t pos = 0;
  while ((pos = document.find(placeholder, pos)) != std::string::npos) {
    // Each occurrence gets its own number, in decimal; the search goes on behind it.
    std::string nonce = std::to_string(nonces());
    document.replace(pos, placeholder.size(), nonce);
    pos += nonce.size();
    found.push_back(std::move(nonce));
  }
  return found;
}

void add_sources(std::vector<Directive>& directives, std::string_view name, const std::vector<std::string>& nonces,
                 const std::vector<std::string>& hashes) {
  if (nonces.empty() && hashes.empty()) return;
  Directive* target = nullptr;
  for (auto& d : directives) {
    if (d.name == name) target = &d;
  }
  if (target == nullptr) {
    directives.push_back({std::string(name), {}});
    // Taken only after push_back, which may move the elements.
    target = &directives.back();
  }
  // A directive created here no longer falls back to default-src, so it needs 'self' of its own to
  // keep the page's own files allowed.
  if (std::find(target->sources.begin(), target->sources.end(), "'self'") == target->sources.end()) {
    target->sources.insert(target->sources.begin(), "'self'");
  }
  for (const auto& n : nonces) target->sources.push_back("'nonce-" + n + "'");
  for (const auto& h : hashes) target->sources.push_back(h);
}

}  // namespace

NonceSource system_nonce_source() {
  return [] {
    std::uint64_t value = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
      std::random_device device;  // the kernel's source as well, through another door
      value = (static_cast<std::uint64_t>(device()) << 32) | device();
    }
    return value;
  };
}

std::string requested_asset_name(std::string_view address) {
  // Cut before the scheme is sought and before decoding: a "://" in the query cannot mislead the
  // search, and an escaped "%3F" stays part of the name.
  std::size_t cut = address.find_first_of("?#");
  if (cut != std::string_view::npos) address = address.substr(0, cut);
  // Drop "scheme://authority"; whatever host the address names, the path is what counts.
  std::size_t scheme_end = address.find("://");
  if (scheme_end != std::string_view::npos) {
    std::size_t path_start = address.find('/', scheme_end + 3);
    address = path_start == std::string_view::npos ? std::string_view{} : address.substr(path_start);
  }
  // One closing slash goes: "/docs/" becomes "/docs", and "/" becomes empty, which means the index
  // page.
  if (!address.empty() && address.back() == '/') address.remove_suffix(1);
  std::string path = percent_decode(address);
  if (path.empty()) return "index.html";
  return path.substr(1);
}

std::string complete_policy(std::string_view policy, std::string& document,
                            const std::vector<std::string>& script_hashes, const NonceSource& nonces) {
  auto directives = split_policy(policy);
  // Replaces the marks in the caller's document, so that text must be sent with the policy
  // returned here. One mark given 42 adds 'nonce-42' to script-src, followed by the script hashes.
  auto script_nonces = replace_placeholders(document, kScriptNoncePlaceholder, nonces);
  add_sources(directives, "script-src", script_nonces, script_hashes);
  auto style_nonces = replace_placeholders(document, kStyleNoncePlaceholder, nonces);
  add_sources(directives, "style-src", style_nonces, {});
  return join_policy(directives);
}

Result<platform::webview::SchemeResponse> answer_page_request(std::string_view address, const AssetTable& table,
                                                              const AppManifest& manifest,
                                                              const NonceSource& nonces) {
  std::string name = requested_asset_name(address);
  std::string key;
  std::optional<Bytes> bytes;
  // Tried in order: "about" looks for "/about", "/about.html", "/about/index.html", then
  // "/index.html". The last makes an unknown path show the main page with status 200; the request
  // fails only if that file cannot be read either. A damaged file counts as absent.
  for (const std::string& candidate :
       {"/" + name, "/" + name + ".html", "/" + name + "/index.html", std::string("/index.html")}) {
    bytes = table.get(candidate);
    if (bytes) {
      key = candidate;
      break;
    }
  }
  if (!bytes) return fail("no page file answers " + std::string(address));

  platform::webview::SchemeResponse response;
  response.status = 200;
  // Judged by the key that was found, so a request for "about" served from "/about.html" is
  // text/html; it must come before the bytes are moved into the body.
  response.content_type = content_type_for(key, *bytes);
  response.headers.emplace_back("Access-Control-Allow-Origin", std::string(platform::webview::kPageOrigin));
  if (ends_with(key, ".html")) {
    std::string document(bytes->begin(), bytes->end());
    std::string policy = complete_policy(manifest.content_security_policy, document, table.hashes(key), nonces);
    response.headers.emplace_back("Content-Security-Policy", std::move(policy));
    response.body.assign(document.begin(), document.end());
  } else {
    response.body = std::move(*bytes);
  }
  return response;
}

}  // namespace orvex::app
