// A viewer of a live stream for tests: ffprobe connected to it, noting every
// packet it reads until it is told to end.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace orvex::test {

class PacketReader {
 public:
  // Connects to `url`; the packets go to `out` as "codec_type,dts,flags".
  PacketReader(const std::string& url, std::filesystem::path out);
  ~PacketReader();
  PacketReader(const PacketReader&) = delete;
  PacketReader& operator=(const PacketReader&) = delete;

  // ffprobe still runs: the stream has not ended for it.
  bool running() const;
  // Tells ffprobe to end (it writes what it read) and reads its output.
  void finish();

  struct Packet {
    bool video = false;  // else sound
    long long dts = 0;  // milliseconds
    bool key = false;
  };
  // All it read, once finish() has been called.
  const std::vector<Packet>& packets() const { return packets_; }
  // What it has read so far, while it runs (ffprobe writes each packet's
  // line as it reads it), so a test can wait for the viewer to have seen
  // enough instead of sleeping.
  std::vector<Packet> read_so_far() const;
  // From the first video packet's timestamp to the last one's: the span of
  // the stream this viewer saw, in milliseconds (0 with fewer than two).
  static long long video_span(const std::vector<Packet>& packets);
  // Each place where a stream's timestamp went back or stood still.
  std::vector<std::string> backward_steps() const;
  // The timestamps of the video's keyframes.
  std::vector<long long> keyframes() const;

 private:
  std::filesystem::path out_;
  int pid_ = -1;
  std::vector<Packet> packets_;
};

}  // namespace orvex::test
