/*
 * Puts RTMP messages back together from a byte stream that may arrive cut at any point. feed()
 * drops the handshake bytes, appends the rest to pending_ and calls read_chunk() until it needs
 * more bytes or finds a fault. Per chunk stream, last_ keeps the latest header and the part of a
 * message gathered so far. After a fault, further input is ignored.
 */
#include "support/rtmp_chunks.hpp"

#include <algorithm>

namespace orvex::test {
namespace {

std::uint32_t big_endian(const std::uint8_t* p, int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

}  // namespace

std::uint32_t RtmpChunkReader::Message::value() const {
  return payload.size() >= 4 ? big_endian(payload.data(), 4) : 0;
}

void RtmpChunkReader::feed(const char* bytes, std::size_t size) {
  if (!fault_.empty()) return;
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes);
  // One call can hold the end of the handshake and the first chunks; only the handshake's share is
  // skipped.
  const std::size_t skipped = std::min(size, handshake_left_);
  handshake_left_ -= skipped;
  pending_.insert(pending_.end(), p + skipped, p + size);
  while (fault_.empty() && read_chunk()) {
  }
}

// Takes one whole chunk off pending_ and returns true, or returns false and leaves pending_ and
// last_ untouched, so the next feed() can parse the same chunk from its start.
bool RtmpChunkReader::read_chunk() {
  const std::vector<std::uint8_t>& b = pending_;
  if (b.empty()) return false;
  const int format = b[0] >> 6;
  std::size_t at = 1;
  std::uint32_t id = b[0] & 63;
  if (id < 2) {
    const std::size_t more = id == 0 ? 1 : 2;
    if (b.size() < 1 + more) return false;
    // Ids 0 and 1 announce a longer form. With 1, bytes 10 and 1 give 64 + 10 + 256 = 330.
    id = 64 + b[1] + (id == 1 ? 256u * b[2] : 0u);
    at += more;
  }
  static constexpr std::size_t kHeader[] = {11, 7, 3, 0};
  if (b.size() < at + kHeader[format]) return false;
  auto found = last_.find(id);
  if (format != 0 && found == last_.end()) {
    fault_ = "a header of type " + std::to_string(format) + " on chunk stream " + std::to_string(id) +
             ", which had no message before";
    return false;
  }
  // A copy, stored back only at the end, so running out of bytes below changes nothing.
  Last header = found == last_.end() ? Last{} : found->second;
  const bool continues = !header.partial.empty();
  if (continues && format != 3) {
    fault_ = "a new message on chunk stream " + std::to_string(id) + " before the last one was whole";
    return false;
  }
  // A type 3 header has no timestamp field, so the flag stays from the earlier header: its chunks
  // carry the four extra bytes too.
  if (format < 3) header.extended = big_endian(&b[at], 3) == 0xFFFFFF;
  if (format < 2) {
    header.length = big_endian(&b[at + 3], 3);
    header.type = b[at + 6];
  }
  // The message stream id is little-endian, unlike the other fields.
  if (format == 0) header.stream = b[at + 7] | b[at + 8] << 8 | b[at + 9] << 16 | std::uint32_t{b[at + 10]} << 24;
  at += kHeader[format];
  if (header.extended) at += 4;
  const std::size_t have = header.partial.size();
  // A message of 300 bytes with a chunk size of 128 arrives as 128, 128 and 44.
  const std::size_t take = std::min<std::size_t>(header.length - have, chunk_size_);
  if (b.size() < at + take) return false;
  if (!continues) header.first_header = format;
  header.partial.insert(header.partial.end(), b.begin() + static_cast<std::ptrdiff_t>(at),
                        b.begin() + static_cast<std::ptrdiff_t>(at + take));
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at + take));
  if (header.partial.size() == header.length) {
    Message m{id, header.first_header, header.type, header.length, header.stream, std::move(header.partial)};
    header.partial.clear();
    // Message type 1 sets the chunk size for the chunks that follow, so it must take effect before
    // the next read_chunk(). The top bit is not part of the size.
    if (m.type == 1 && m.payload.size() >= 4) chunk_size_ = m.value() & 0x7FFFFFFF;
    messages_.push_back(std::move(m));
  }
  last_[id] = std::move(header);
  return true;
}

}  // namespace orvex::test
