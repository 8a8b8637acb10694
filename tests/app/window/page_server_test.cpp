/*
 * Checks how the page is served from Brotli-packed assets, how its content security policy is
 * completed, what the app manifest grants, and how page files are embedded at build time. An
 * address is turned into an asset key, the table unpacks the data, and a document gets nonces in
 * its body that its policy header repeats next to the script hashes. The serving tests use a small
 * table built in memory, while the embedding tests compare the compiled-in table with the page
 * folder and run the embedder as a separate process, so both must exist when the tests run.
 */
#include <algorithm>
#include "app/window/page_server.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "app/window/manifest.hpp"
#include "support/support.hpp"

namespace orvex::app {
namespace {

// Compares names exactly, including case, and returns the first match. A missing header and an
// empty one both give "", which the tests take as no policy.
std::string header(const platform::webview::SchemeResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "";
}

std::string body_text(const platform::webview::SchemeResponse& r) { return std::string(r.body.begin(), r.body.end()); }

// A small table standing in for the compiled-in one, with a document carrying a style nonce placeholder.
class FakeTable {
 public:
  FakeTable() {
    add("/index.html", "<html><style nonce=\"__ORVEX_STYLE_NONCE__\">p{}</style><script src=\"./app.js\"></script></html>");
    add("/app.js", "console.log('app');\r\n");
    add("/modules/auth.js", "export const a = 1;\n");
    std::string png = "\x89PNG\r\n\x1a\n....";
    add("/logo.png", png);
    std::vector<AssetTable::Entry> entries;
    // The entries carry raw pointers into the strings of packed_, so the map is filled first and
    // not changed afterwards.
    for (const auto& [k, v] : packed_) entries.push_back({k, reinterpret_cast<const unsigned char*>(v.data()), v.size()});
    // These made-up hashes belong to no script; they only have to turn up again in the script-src
    // directive.
    table_ = std::make_unique<AssetTable>(entries, std::vector<std::string>{"'sha256-AAA='", "'sha256-BBB='"});
  }
  const AssetTable& table() const { return *table_; }

 private:
  void add(const std::string& key, const std::string& text) {
    std::string out(BrotliEncoderMaxCompressedSize(text.size()) + 16, '\0');
    // Goes in as the room in the buffer and comes back as the packed length, to which the buffer
    // is then cut.
    std::size_t size = out.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                          reinterpret_cast<const uint8_t*>(text.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
    out.resize(size);
    packed_[key] = out;
  }
  std::map<std::string, std::string> packed_;
  std::unique_ptr<AssetTable> table_;
};

NonceSource counting_nonces() {
  // The count is raised before it is returned, so the first nonce is 42 and the next 43. The
  // shared pointer lets copies of the function go on with the same count.
  auto next = std::make_shared<std::uint64_t>(41);
  return [next] { return ++*next; };
}

TEST(RequestedAssetName, ResolvesAddressesToKeys) {
  struct Case { const char* address; const char* name; };
  // Query and fragment are cut off, a trailing slash is dropped and the host is not looked at. %61
  // is decoded to "a", the broken escape %ZZ stays as written, and a byte that is not valid UTF-8
  // becomes the replacement character U+FFFD.
  const Case cases[] = {
      {"orvex://localhost", "index.html"},
      {"orvex://localhost/", "index.html"},
      {"orvex://localhost/app.js?v=2#top", "app.js"},
      {"orvex://localhost/%61pp.js", "app.js"},
      {"orvex://localhost/modules/", "modules"},
      {"orvex://localhost/a%ZZ", "a%ZZ"},
      {"orvex://localhost/%FF", "\xEF\xBF\xBD"},
      {"orvex://other/app.js", "app.js"},
  };
  for (const auto& c : cases) EXPECT_EQ(requested_asset_name(c.address), c.name) << c.address;
}

TEST(PageServer, ServesFilesWithTheirTypesAndFallsBackToTheDocument) {
  FakeTable fake;
  auto manifest = build_app_manifest();
  auto nonces = counting_nonces();
  // The policy member says whether the answer must carry a policy header, which here goes with the
  // document and not with scripts or pictures.
  struct Case { const char* address; const char* type; const char* starts; bool policy; };
  // A folder and an unknown file both get the document as text/html, not an error; this holds even
  // for a name ending in .js.
  const Case cases[] = {
      {"orvex://localhost", "text/html", "<html>", true},
      {"orvex://localhost/", "text/html", "<html>", true},
      {"orvex://localhost/app.js?x=1#frag", "text/javascript", "console.log", false},
      {"orvex://localhost/%61pp.js", "text/javascript", "console.log", false},
      {"orvex://localhost/modules/", "text/html", "<html>", true},
      {"orvex://localhost/modules/auth.js", "text/javascript", "export", false},
      {"orvex://localhost/logo.png", "image/png", "\x89PNG", false},
      {"orvex://localhost/missing.js", "text/html", "<html>", true},
  };
  for (const auto& c : cases) {
    auto r = answer_page_request(c.address, fake.table(), manifest, nonces);
    ASSERT_TRUE(r.ok()) << c.address;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->content_type, c.type) << c.address;
    EXPECT_EQ(body_text(*r).rfind(c.starts, 0), 0u) << c.address;
    EXPECT_EQ(header(*r, "Access-Control-Allow-Origin"), "orvex://localhost");
    EXPECT_EQ(!header(*r, "Content-Security-Policy").empty(), c.policy) << c.address;
  }
}

TEST(PageServer, EachDocumentLoadCarriesFreshNoncesInBodyAndPolicy) {
  FakeTable fake;
  auto manifest = build_app_manifest();
  // The real source is used here, because the counting one could not show that two loads differ by
  // themselves.
  auto nonces = system_nonce_source();
  auto first = answer_page_request("orvex://localhost/", fake.table(), manifest, nonces);
  auto second = answer_page_request("orvex://localhost/", fake.table(), manifest, nonces);
  ASSERT_TRUE(first.ok() && second.ok());
  std::regex nonce_attr("nonce=\"([0-9]+)\"");
  std::smatch m1, m2;
  std::string b1 = body_text(*first), b2 = body_text(*second);
  ASSERT_TRUE(std::regex_search(b1, m1, nonce_attr));
  ASSERT_TRUE(std::regex_search(b2, m2, nonce_attr));
  EXPECT_NE(m1[1], m2[1]);
  std::string p1 = header(*first, "Content-Security-Policy");
  // The number in the policy must be the one in the body, or the browser would not match the style
  // element to it.
  EXPECT_NE(p1.find("style-src 'self' 'unsafe-inline' 'nonce-" + m1[1].str() + "'"), std::string::npos) << p1;
  EXPECT_NE(p1.find("script-src 'self' 'sha256-AAA=' 'sha256-BBB='"), std::string::npos) << p1;
  // The policy already has 'self' in script-src, so completing it must not add a second one.
  EXPECT_EQ(p1.find("'self' 'self'"), std::string::npos);
  EXPECT_EQ(b1.find("__ORVEX_STYLE_NONCE__"), std::string::npos);
}

TEST(AssetTable, ADamagedStreamCountsAsMissing) {
  static const unsigned char garbage[] = {0x1b, 0xff, 0x00, 0x12, 0x99, 0x01};
  FakeTable fake;
  auto good = fake.table().get("/index.html");
  // Shows that unpacking works with sound data, so the failure below comes from the bytes alone.
  ASSERT_TRUE(good);
  AssetTable damaged({{"/app.js", garbage, sizeof garbage}}, {});
  // The key is in the table but its data cannot be unpacked; the caller gets the same empty result
  // as for a key that was never added, and all() leaves the entry out.
  EXPECT_FALSE(damaged.get("/app.js"));
  EXPECT_FALSE(damaged.get("/nothing.js"));
  EXPECT_TRUE(damaged.all().empty());
}

TEST(CompletePolicy, AddsScriptDirectiveWhenMissingAndLeavesPolicyAloneWithoutSources) {
  auto nonces = counting_nonces();
  std::string doc = "<script nonce=\"__ORVEX_SCRIPT_NONCE__\"></script><script nonce=\"__ORVEX_SCRIPT_NONCE__\"></script>";
  // With only default-src present, a script-src starting with 'self' is appended. Each placeholder
  // gets a nonce of its own in document order, here 42 and 43, and the hashes follow. The document
  // is changed in place.
  EXPECT_EQ(complete_policy("default-src 'self'", doc, {"'sha256-X='"}, nonces),
            "default-src 'self'; script-src 'self' 'nonce-42' 'nonce-43' 'sha256-X='");
  EXPECT_EQ(doc, "<script nonce=\"42\"></script><script nonce=\"43\"></script>");
  std::string plain = "<p>";
  // No placeholder and no hash means there is nothing to add, so no script-src appears either.
  EXPECT_EQ(complete_policy("default-src 'self'; img-src data:", plain, {}, nonces), "default-src 'self'; img-src data:");
}

TEST(Manifest, HoldsIdentityWindowPolicyAndAccessList) {
  auto m = build_app_manifest();
  EXPECT_EQ(m.product_name, "ORVEX");
  EXPECT_EQ(m.identifier, "com.kestrelware.orvex");
  EXPECT_EQ(m.version.major, 0u);
  EXPECT_EQ(m.version.minor, 2u);
  ASSERT_NE(m.window("main"), nullptr);
  EXPECT_EQ(m.window("main")->title, "ORVEX");
  EXPECT_EQ(m.window("main")->width, 1440);
  EXPECT_EQ(m.window("main")->height, 900);
  EXPECT_EQ(m.window("main")->page, "index.html");
  // This is the policy before any response: nonces and script hashes are added when a document is
  // served.
  EXPECT_EQ(m.content_security_policy,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: blob: orvex-preview://localhost orvex-preview:; "
            "connect-src 'self' https://api.marlowix.com; font-src 'self'");
  // Grants belong to a window, so the same operations are refused to a window with another name.
  for (auto op : {shell_op::event_listen, shell_op::event_unlisten, shell_op::dialog_message, shell_op::dialog_confirm,
                  shell_op::opener_open_url, shell_op::preview_place}) {
    EXPECT_TRUE(m.grants("main", op)) << op;
    EXPECT_FALSE(m.grants("other", op)) << op;
  }
  for (auto op : {shell_op::fs_read_file, shell_op::notification_notify, shell_op::shell_execute,
                  shell_op::global_shortcut_register, shell_op::dialog_open}) {
    EXPECT_FALSE(m.grants("main", op)) << op;
  }
}

TEST(Manifest, ThePolicyAdmitsTheConfiguredCompanionOriginAndOnlyABareOrigin) {
  auto policy = [](std::string_view origin) { return build_app_manifest(origin).content_security_policy; };
  // The text searched for runs on to the next directive, which proves that nothing else follows
  // the origin in connect-src.
  EXPECT_NE(policy("http://127.0.0.1:8125").find("connect-src 'self' http://127.0.0.1:8125; font-src"),
            std::string::npos);
  EXPECT_NE(policy("https://chat.example.org").find("connect-src 'self' https://chat.example.org;"),
            std::string::npos);
  EXPECT_EQ(policy("https://api.marlowix.com"), build_app_manifest().content_security_policy);
  // Anything that is not one bare origin would widen or break the policy: the shipped origin stands in.
  for (std::string_view bad : {"", "api.marlowix.com", "https://a.example; script-src *", "https://a.example/path",
                               "https://a.example:", "https://a.example:123456", "ftp://a.example", "https://",
                               "https://-a.example", "https://a.example 'unsafe-eval'", "https://[zz]"}) {
    EXPECT_FALSE(is_web_origin(bad)) << bad;
    EXPECT_NE(policy(bad).find("connect-src 'self' https://api.marlowix.com; font-src"), std::string::npos) << bad;
  }
  for (std::string_view good : {"https://a.example", "http://localhost:9", "https://[::1]:8443", "http://10.0.0.2"}) {
    EXPECT_TRUE(is_web_origin(good)) << good;
  }
  // The form with its own thread must pass the origin on, not build the manifest with the shipped
  // one.
  auto built = build_app_manifest_on_own_thread("http://127.0.0.1:8125");
  ASSERT_TRUE(built.ok()) << built.message();
  EXPECT_EQ(built->content_security_policy, policy("http://127.0.0.1:8125"));
}

TEST(Manifest, TheStartUpFormBuildsTheSameRecordOnItsOwnThread) {
  auto built = build_app_manifest_on_own_thread();
  ASSERT_TRUE(built.ok()) << built.message();
  auto plain = build_app_manifest();
  EXPECT_EQ(built->content_security_policy, plain.content_security_policy);
  EXPECT_EQ(built->window_icon_rgba, plain.window_icon_rgba);
  // The icon has 16 by 16 pixels with four bytes each, 1024 bytes in all.
  EXPECT_EQ(built->window_icon_rgba.size(), 16u * 16u * 4u);
  // Starting at 3 and going on by 4 visits only the alpha bytes; each must be fully opaque.
  for (std::size_t i = 3; i < built->window_icon_rgba.size(); i += 4) ASSERT_EQ(built->window_icon_rgba[i], 0xff);
}

// Gives a hash in the form a policy uses, quotes included. The 32 digest bytes become 44
// characters of base64, which with the 8 in front and the closing quote makes the 53 checked
// further down; the buffer also has room for the final zero that EVP_EncodeBlock writes.
std::string sha256_base64(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(out), n) + "'";
}

TEST(EmbeddedPage, HoldsThePageFilesAndTheHashesOfItsScriptsInOrder) {
  // Every file of the page folder is in the table, keyed by its path; the
  // script hashes follow the key order, one per script file.
  const std::filesystem::path folder = std::filesystem::path(ORVEX_SOURCE_DIR) / "src-ui";
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    // The key is the path below the folder with a slash in front and forward slashes throughout,
    // whatever the platform uses.
    if (entry.is_regular_file()) files.push_back("/" + entry.path().lexically_relative(folder).generic_string());
  }
  // Directory iteration has no fixed order, while the table lists its keys sorted.
  std::sort(files.begin(), files.end());
  const auto& table = AssetTable::embedded();
  EXPECT_EQ(table.keys(), files);
  // Names a few files outright, because the comparison above would also pass if the folder and the
  // table lacked the same file.
  for (const char* key : {"/app.js", "/index.html", "/modules/store.js", "/modules/actions/auth.js",
                          "/modules/views/auth.js", "/modules/tables/math.js", "/orvexLogo.png"}) {
    EXPECT_NE(std::find(files.begin(), files.end(), key), files.end()) << key;
  }
  auto app = table.get("/app.js");
  ASSERT_TRUE(app);
  EXPECT_EQ(std::string(app->begin(), app->end()), test::read_file(folder / "app.js"));
  auto hashes = table.hashes("/index.html");
  // Counts scripts only, so it runs behind the position in files. At the end it must equal the
  // number of hashes, which rules out a surplus one.
  std::size_t i = 0;
  for (const auto& key : files) {
    if (!key.ends_with(".js")) continue;
    auto script = table.get(key);
    ASSERT_TRUE(script) << key;
    ASSERT_LT(i, hashes.size()) << key;
    EXPECT_EQ(hashes[i], sha256_base64(std::string(script->begin(), script->end()))) << key;
    EXPECT_EQ(hashes[i].size(), 53u);
    ++i;
  }
  EXPECT_EQ(hashes.size(), i);
  auto logo = table.get("/orvexLogo.png");
  ASSERT_TRUE(logo);
  EXPECT_EQ(logo->size(), std::filesystem::file_size(folder / "orvexLogo.png"));
}

TEST(AssetEmbedder, HashesScriptsWithLineEndsNormalised) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "page/modules");
  // Binary mode keeps the line ends as written. This file has a CRLF and a lone CR, the next one
  // plain LF, and both must come down to the same text. Each temporary stream is closed at the end
  // of its statement, so the files are complete before the embedder reads them.
  std::ofstream(dir.path() / "page/a.js", std::ios::binary) << "let x = 1;\r\nlet y = 2;\r";
  std::ofstream(dir.path() / "page/modules/b.js", std::ios::binary) << "let x = 1;\nlet y = 2;\n";
  std::ofstream(dir.path() / "page/index.html", std::ios::binary) << "<style>p{}</style><style nonce=\"k\"></style>";
  std::string embedder = std::string(ORVEX_TEST_BIN_DIR) + "/../orvex_asset_embedder";
  auto out = dir.path() / "out.cpp";
  ASSERT_EQ(test::run({embedder, (dir.path() / "page").string(), out.string()}), 0);
  std::string generated = test::read_file(out);
  std::string expected = sha256_base64("let x = 1;\nlet y = 2;\n");
  // The hash must appear twice, once for each script, so the second search starts just behind the
  // first find.
  auto first = generated.find(expected);
  ASSERT_NE(first, std::string::npos) << generated;
  EXPECT_NE(generated.find(expected, first + 1), std::string::npos) << "both scripts hash alike";
  EXPECT_NE(generated.find("\"/modules/b.js\""), std::string::npos);
}

}  // namespace
}  // namespace orvex::app
