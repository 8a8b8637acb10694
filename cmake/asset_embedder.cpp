// Build-time generator: turns the files of the page folder into a C++ source
// holding each file Brotli-compressed, keyed by its path below the folder, and
// the SHA-256 digests (standard Base64) of the script files for the page's
// content security policy.
//
// Usage: asset_embedder <page folder> <output .cpp>
//
// HTML documents are stored rewritten: every <style> element without a nonce
// gets the style-nonce placeholder, which the shell replaces per response.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kStyleNoncePlaceholder = "__ORVEX_STYLE_NONCE__";

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Adds the placeholder to "<style" tags that carry no nonce attribute yet.
std::string add_style_nonces(const std::string& html) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t at = html.find("<style", pos);
    if (at == std::string::npos) break;
    std::size_t after = at + 6;
    bool is_tag = after < html.size() && (html[after] == '>' || html[after] == ' ' || html[after] == '\t' ||
                                          html[after] == '\n' || html[after] == '\r');
    std::size_t close = html.find('>', after);
    out.append(html, pos, after - pos);
    if (is_tag && close != std::string::npos &&
        html.substr(after, close - after).find("nonce") == std::string::npos) {
      out += " nonce=\"";
      out += kStyleNoncePlaceholder;
      out += "\"";
    }
    pos = after;
  }
  out.append(html, pos, std::string::npos);
  return out;
}

std::string normalise_line_ends(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string sha256_base64(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(n));
}

bool brotli(const std::string& input, std::string& output) {
  std::size_t size = BrotliEncoderMaxCompressedSize(input.size());
  if (size == 0) size = input.size() + 1024;
  output.resize(size);
  // The best quality costs seconds per megabyte; large files (pictures) barely shrink anyway.
  int quality = input.size() > (1u << 20) ? 9 : BROTLI_MAX_QUALITY;
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, input.size(),
                             reinterpret_cast<const uint8_t*>(input.data()), &size,
                             reinterpret_cast<uint8_t*>(output.data()))) {
    return false;
  }
  output.resize(size);
  return true;
}

std::string c_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: asset_embedder <page folder> <output.cpp>\n");
    return 2;
  }
  fs::path root = argv[1];
  std::vector<std::string> keys;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    keys.push_back("/" + fs::relative(entry.path(), root).generic_string());
  }
  std::sort(keys.begin(), keys.end());

  std::ostringstream out;
  out << "// Generated at build time from the page folder; do not edit.\n"
         "#include \"app/window/embedded_assets.hpp\"\n\n"
         "namespace orvex::app::embedded {\nnamespace {\n";
  std::vector<std::string> script_hashes;
  std::vector<std::size_t> plain_sizes;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::string bytes = read_all(root / keys[i].substr(1));
    if (ends_with(keys[i], ".html")) bytes = add_style_nonces(bytes);
    if (ends_with(keys[i], ".js")) script_hashes.push_back("'sha256-" + sha256_base64(normalise_line_ends(bytes)) + "'");
    plain_sizes.push_back(bytes.size());
    std::string packed;
    if (!brotli(bytes, packed)) {
      std::fprintf(stderr, "asset_embedder: cannot compress %s\n", keys[i].c_str());
      return 1;
    }
    // A string literal compiles far faster than a list of numbers of the same bytes.
    out << "const unsigned char file_" << i << "[] =";
    for (std::size_t b = 0; b < packed.size(); ++b) {
      if (b % 64 == 0) out << (b == 0 ? "\n  \"" : "\"\n  \"");
      auto c = static_cast<unsigned char>(packed[b]);
      if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
        out << static_cast<char>(c);
      } else {
        char esc[5];
        std::snprintf(esc, sizeof esc, "\\%03o", c);
        out << esc;
      }
    }
    out << (packed.empty() ? "\"\";\n" : "\";\n");
  }
  out << "const CompressedFile files[] = {\n";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    out << "  {" << c_string(keys[i]) << ", file_" << i << ", sizeof file_" << i << " - 1, " << plain_sizes[i]
        << "},\n";
  }
  if (keys.empty()) out << "  {\"\", nullptr, 0, 0},\n";
  out << "};\nconst char* const hashes[] = {\n";
  for (const auto& h : script_hashes) out << "  " << c_string(h) << ",\n";
  if (script_hashes.empty()) out << "  nullptr,\n";
  out << "};\n}  // namespace\n\n"
      << "std::span<const CompressedFile> compressed_files() { return {files, " << keys.size() << "}; }\n"
      << "std::span<const char* const> script_hashes() { return {hashes, " << script_hashes.size() << "}; }\n"
      << "}  // namespace orvex::app::embedded\n";

  fs::path target = argv[2];
  std::string text = out.str();
  if (fs::exists(target) && read_all(target) == text) return 0;  // keep the time stamp: no rebuild
  if (target.has_parent_path()) fs::create_directories(target.parent_path());
  std::ofstream(target, std::ios::binary) << text;
  return 0;
}
