// Answers the web view's requests for the page from the embedded files and
// completes the content security policy of every HTML document it serves
// (script hashes, and a fresh nonce for each nonce placeholder).
//
// The path comes from the address (query and fragment dropped, one trailing
// "/" removed, percent-decoded), tried as it is, then "<path>.html",
// "<path>/index.html" and "/index.html"; the content type by signature, then by extension; every
// answer carries Access-Control-Allow-Origin. The files are compiled in by
// cmake/asset_embedder.cpp (Brotli streams, SHA-256 script hashes over
// LF-normalised text, a style-nonce placeholder on every <style> element).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "app/window/asset_table.hpp"
#include "app/window/manifest.hpp"
#include "base/result.hpp"
#include "platform/webview/scheme_response.hpp"

namespace orvex::app {

inline constexpr std::string_view kScriptNoncePlaceholder = "__ORVEX_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__ORVEX_STYLE_NONCE__";

using NonceSource = std::function<std::uint64_t()>;
// Random unsigned 64-bit numbers from the system's random source.
NonceSource system_nonce_source();

// The asset key a request address resolves to, before the fallbacks
// ("orvex://localhost/%61pp.js?x#y" -> "app.js"; "" and "/" -> "index.html").
std::string requested_asset_name(std::string_view address);

// Completes `policy` for a document: replaces each placeholder occurrence in
// `document` by a fresh nonce and adds the nonces and `script_hashes` to it.
std::string complete_policy(std::string_view policy, std::string& document,
                            const std::vector<std::string>& script_hashes, const NonceSource& nonces);

// The whole answer to one request of the page scheme.
Result<platform::webview::SchemeResponse> answer_page_request(std::string_view address, const AssetTable& table,
                                                              const AppManifest& manifest,
                                                              const NonceSource& nonces);

}  // namespace orvex::app
