// The page files embedded in the program, looked up by exact key ("/app.js").
// Nothing is cached: every lookup decompresses the file again.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvex::app {

using Bytes = std::vector<unsigned char>;

class AssetTable {
 public:
  // The table compiled into this program.
  static const AssetTable& embedded();

  struct Entry {
    std::string key;
    const unsigned char* data;  // Brotli stream
    std::size_t size;
  };
  AssetTable(std::vector<Entry> entries, std::vector<std::string> script_hashes);

  // The file's bytes, or nothing when the key is absent or its stream is damaged.
  std::optional<Bytes> get(std::string_view key) const;
  std::vector<std::pair<std::string, Bytes>> all() const;
  // The script hashes followed by the document's own (none for any page here).
  std::vector<std::string> hashes(std::string_view document_key) const;
  std::vector<std::string> keys() const;

 private:
  std::vector<Entry> entries_;
  std::vector<std::string> script_hashes_;
};

}  // namespace orvex::app
