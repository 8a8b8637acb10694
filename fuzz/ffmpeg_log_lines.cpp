// ffmpeg's error output cut into lines in any read pattern: nothing is lost
// or invented, and a stream key never survives into a logged message.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "media/ffmpeg/ffmpeg_log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  const std::string secret = "sk" + std::to_string(data[1] % 7);
  std::string text(reinterpret_cast<const char*>(data + 2), size - 2);

  orvex::LineSplitter lines(128);
  std::string rebuilt;
  auto take = [&](const std::string& line) {
    // Whatever the line, the message carries no key.
    if (orvex::ffmpeg_log_line(line, secret).message.find(secret) != std::string::npos) std::abort();
    if (line.find('\n') != std::string::npos) std::abort();
    rebuilt += line;
  };
  for (std::size_t pos = 0; pos < text.size(); pos += chunk) {
    lines.feed(std::string_view(text).substr(pos, chunk));
    while (auto line = lines.next()) take(*line);
  }
  if (auto rest = lines.rest()) take(*rest);
  // The bytes seen are the input without its line ends ("\n", "\r\n") and
  // without the carriage return that closes a cut-off piece.
  std::string expected;
  for (char c : text)
    if (c != '\n' && c != '\r') expected += c;
  std::string seen;
  for (char c : rebuilt)
    if (c != '\r') seen += c;
  if (seen != expected) std::abort();
  return 0;
}
