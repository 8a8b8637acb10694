/*
 * Starts ffprobe on a stream with its output going to a file, and turns that file's lines into
 * packets. While ffprobe runs, read_so_far() parses the file afresh on each call; finish() ends
 * the process and stores the final list, which backward_steps() and keyframes() work on. Before
 * finish() those two see an empty list.
 */
#include "support/packet_reader.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <map>

#include "support/support.hpp"

namespace orvex::test {
namespace {

std::vector<PacketReader::Packet> read_packets(const std::filesystem::path& file) {
  std::vector<PacketReader::Packet> packets;
  std::ifstream in(file);
  std::string line;
  // A line ffprobe is still writing counts once its flags are there (its
  // timestamp is whole by then).
  while (std::getline(in, line)) {
    char type[16] = {};
    long long dts = 0;
    char flags[8] = {};
    // "video,1234,K__" gives a video keyframe at 1234. A line with "N/A" as its timestamp, or one
    // cut off before its flags, yields fewer than three fields and is dropped. The widths 15 and 7
    // leave room for the closing zero in each array.
    if (std::sscanf(line.c_str(), "%15[a-z],%lld,%7s", type, &dts, flags) == 3)
      packets.push_back({std::string(type) == "video", dts, flags[0] == 'K'});
  }
  return packets;
}

}  // namespace

PacketReader::PacketReader(const std::string& url, std::filesystem::path out) : out_(std::move(out)) {
  pid_ = spawn({"ffprobe", "-v", "error", "-rw_timeout", "60000000", "-show_entries", "packet=codec_type,dts,flags",
                "-of", "csv=p=0", url},
               out_.string());
}

PacketReader::~PacketReader() { finish(); }

bool PacketReader::running() const {
  if (pid_ <= 0) return false;
  int status;
  // With WNOHANG, 0 means the child has not ended; any other result counts as not running.
  return ::waitpid(pid_, &status, WNOHANG) == 0;
}

void PacketReader::finish() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGINT);
  terminate(pid_, 5000);
  // Makes a second call do nothing, so the destructor has no work after an explicit finish() and
  // the stored packets stay.
  pid_ = -1;
  packets_ = read_packets(out_);
}

std::vector<PacketReader::Packet> PacketReader::read_so_far() const { return read_packets(out_); }

long long PacketReader::video_span(const std::vector<Packet>& packets) {
  const Packet* first = nullptr;
  const Packet* last = nullptr;
  for (const Packet& p : packets) {
    if (!p.video) continue;
    if (!first) first = &p;
    last = &p;
  }
  // Timestamps 1000, 1040 and 1500 give 500. A single video packet is both first and last, which
  // gives 0.
  return first && last != first ? last->dts - first->dts : 0;
}

std::vector<std::string> PacketReader::backward_steps() const {
  // Sound and video are compared separately, as their packets interleave.
  std::map<bool, long long> last;
  std::vector<std::string> out;
  for (const Packet& p : packets_) {
    auto it = last.find(p.video);
    if (it != last.end() && p.dts <= it->second)
      out.push_back(std::string(p.video ? "video" : "audio") + ": " + std::to_string(it->second) + " -> " +
                    std::to_string(p.dts));
    // The lower value becomes the new reference, so 100, 50, 60 reports one step and not two.
    last[p.video] = p.dts;
  }
  return out;
}

std::vector<long long> PacketReader::keyframes() const {
  std::vector<long long> keys;
  for (const Packet& p : packets_)
    if (p.video && p.key) keys.push_back(p.dts);
  return keys;
}

}  // namespace orvex::test
