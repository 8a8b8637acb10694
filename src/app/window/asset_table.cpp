/*
 * Serves the window's files from Brotli-compressed data built into the program. Lookups decompress
 * afresh on each call and cache nothing, so a caller gets bytes of its own.
 */
#include "app/window/asset_table.hpp"

#include <brotli/decode.h>

#include "app/window/embedded_assets.hpp"

namespace orvex::app {
namespace {

// Gives the whole file or nothing: output from a stream that fails midway is dropped.
std::optional<Bytes> decompress(const unsigned char* data, std::size_t size) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  Bytes out;
  // The compressed size is only a first guess; the buffer grows as needed.
  out.reserve(size);
  const uint8_t* next_in = data;
  std::size_t avail_in = size;
  uint8_t buffer[64 * 1024];
  BrotliDecoderResult result;
  do {
    uint8_t* next_out = buffer;
    std::size_t avail_out = sizeof buffer;
    // The call advances the input pointer and count itself, so the next pass resumes where this
    // one stopped. A file of 150 KiB needs at least three passes through the 64 KiB buffer.
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.insert(out.end(), buffer, next_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  // All input was given at the start, so a request for more means a truncated stream. Bytes left
  // over after the end are refused too.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

}  // namespace

const AssetTable& AssetTable::embedded() {
  static const AssetTable table = [] {
    std::vector<Entry> entries;
    for (const auto& f : embedded::compressed_files()) entries.push_back({f.key, f.data, f.size});
    std::vector<std::string> hashes;
    for (const char* h : embedded::script_hashes()) hashes.emplace_back(h);
    return AssetTable(std::move(entries), std::move(hashes));
  }();
  return table;
}

AssetTable::AssetTable(std::vector<Entry> entries, std::vector<std::string> script_hashes)
    : entries_(std::move(entries)), script_hashes_(std::move(script_hashes)) {}

// An empty result means either an unknown key or data that failed to decompress.
std::optional<Bytes> AssetTable::get(std::string_view key) const {
  for (const auto& e : entries_) {
    if (e.key == key) return decompress(e.data, e.size);
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, Bytes>> AssetTable::all() const {
  std::vector<std::pair<std::string, Bytes>> out;
  for (const auto& e : entries_) {
    // An entry that fails to decompress is left out, so the result can be shorter than keys().
    if (auto bytes = decompress(e.data, e.size)) out.emplace_back(e.key, std::move(*bytes));
  }
  return out;
}

std::vector<std::string> AssetTable::hashes(std::string_view document_key) const {
  (void)document_key;  // no document carries hashes of its own
  return script_hashes_;
}

std::vector<std::string> AssetTable::keys() const {
  std::vector<std::string> out;
  for (const auto& e : entries_) out.push_back(e.key);
  return out;
}

}  // namespace orvex::app
