// The page files compiled into the program (generated at build time from
// src-ui/ by cmake/asset_embedder.cpp): Brotli streams keyed by path, and the
// script hashes that every served document adds to its policy.
#pragma once

#include <cstddef>
#include <span>

namespace orvex::app::embedded {

struct CompressedFile {
  const char* key;              // "/index.html": path below the page folder
  const unsigned char* data;    // Brotli stream
  std::size_t size;             // compressed bytes
  std::size_t plain_size;       // bytes once decompressed
};

std::span<const CompressedFile> compressed_files();
// "'sha256-<base64>'" of every script file, in key order.
std::span<const char* const> script_hashes();

}  // namespace orvex::app::embedded
