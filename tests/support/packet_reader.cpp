#include "support/packet_reader.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <map>

#include "support/support.hpp"

namespace orvex::test {

PacketReader::PacketReader(const std::string& url, std::filesystem::path out) : out_(std::move(out)) {
  pid_ = spawn({"ffprobe", "-v", "error", "-rw_timeout", "60000000", "-show_entries", "packet=codec_type,dts,flags",
                "-of", "csv=p=0", url},
               out_.string());
}

PacketReader::~PacketReader() { finish(); }

bool PacketReader::running() const {
  if (pid_ <= 0) return false;
  int status;
  return ::waitpid(pid_, &status, WNOHANG) == 0;
}

void PacketReader::finish() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGINT);
  terminate(pid_, 5000);
  pid_ = -1;
  std::ifstream in(out_);
  std::string line;
  while (std::getline(in, line)) {
    char type[16] = {};
    long long dts = 0;
    char flags[8] = {};
    if (std::sscanf(line.c_str(), "%15[a-z],%lld,%7s", type, &dts, flags) == 3)
      packets_.push_back({std::string(type) == "video", dts, flags[0] == 'K'});
  }
}

std::vector<std::string> PacketReader::backward_steps() const {
  std::map<bool, long long> last;
  std::vector<std::string> out;
  for (const Packet& p : packets_) {
    auto it = last.find(p.video);
    if (it != last.end() && p.dts <= it->second)
      out.push_back(std::string(p.video ? "video" : "audio") + ": " + std::to_string(it->second) + " -> " +
                    std::to_string(p.dts));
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
