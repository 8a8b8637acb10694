// Reads one direction of an RTMP connection as its peer does: the handshake,
// then the chunks, each header against the last one on its chunk stream, into
// whole messages. What does not read as chunks is told as a fault, and
// nothing after it is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace orvex::test {

class RtmpChunkReader {
 public:
  struct Message {
    std::uint32_t chunk_stream = 0;
    int first_header = 0;  // the header type of its first chunk: 0 full ... 3 none
    std::uint8_t type = 0;
    std::uint32_t length = 0;
    std::uint32_t stream = 0;
    std::vector<std::uint8_t> payload;
    // The first four bytes, big-endian: a protocol control message's value.
    std::uint32_t value() const;
  };

  void feed(const char* bytes, std::size_t size);
  const std::vector<Message>& messages() const { return messages_; }
  // Empty while all read as chunks.
  const std::string& fault() const { return fault_; }

 private:
  struct Last {
    std::uint8_t type = 0;
    std::uint32_t length = 0;
    std::uint32_t stream = 0;
    bool extended = false;
    std::vector<std::uint8_t> partial;  // of a message whose chunks are still coming
    int first_header = 0;
  };
  // Reads one chunk from the front of pending_; false when it is not all there yet.
  bool read_chunk();

  std::size_t handshake_left_ = 1 + 2 * 1536;
  std::uint32_t chunk_size_ = 128;
  std::vector<std::uint8_t> pending_;
  std::map<std::uint32_t, Last> last_;
  std::vector<Message> messages_;
  std::string fault_;
};

}  // namespace orvex::test
