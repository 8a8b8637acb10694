/*
 * Reads the /proc tables as text to tell which processes hold which sockets and which of those are
 * listening. The inode number ties the parts together: process_tree gives pids, descriptors_of
 * their targets, socket_inode the number to look up in the listening tables. A Unix name found
 * there can be passed to another_user_connects.
 */
#include "support/listening_sockets.hpp"

#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "support/support.hpp"

namespace orvex::test {

std::map<int, std::string> descriptors_of(int pid) {
  std::map<int, std::string> out;
  std::error_code ec;
  // With the error code given, a process that is gone or unreadable yields an empty map rather
  // than an exception.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec) out[std::stoi(entry.path().filename().string())] = target.string();
  }
  return out;
}

// Groups all processes by parent in one pass over /proc, then walks down from `pid`, which comes
// first in the result even if it has no children.
std::vector<int> process_tree(int pid) {
  std::map<int, std::vector<int>> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid …": the name may hold spaces and parentheses.
    const std::string stat = read_file(entry.path() / "stat");
    // Searching from the end skips parentheses in the name: "42 (a) b) S 7" leaves "S 7", so the
    // parent is 7.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    int parent = 0;
    if (rest >> state >> parent) children[parent].push_back(std::stoi(name));
  }
  std::vector<int> tree{pid};
  // The list grows while it is walked, so this goes by index and reaches grandchildren too.
  for (std::size_t i = 0; i < tree.size(); ++i)
    for (int child : children[tree[i]]) tree.push_back(child);
  return tree;
}

std::set<std::string> listening_tcp_inodes() {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(read_file(table));
    std::string line;
    std::getline(lines, line);  // the header
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
      // Field 3 is the state, where 0A is listening, and field 9 the inode.
      if (f.size() > 9 && f[3] == "0A") inodes.insert(f[9]);
    }
  }
  return inodes;
}

std::map<std::string, std::string> listening_unix_sockets() {
  // "Num RefCount Protocol Flags Type St Inode Path": a listening socket has
  // the accepting flag (0x10000) in Flags.
  std::map<std::string, std::string> out;
  std::istringstream lines(read_file("/proc/net/unix"));
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    if (f.size() < 7) continue;
    if ((std::stoul(f[3], nullptr, 16) & 0x10000u) == 0) continue;
    // The path column is missing for unnamed sockets, hence the empty string.
    out[f[6]] = f.size() > 7 ? f[7] : std::string();
  }
  return out;
}

std::string socket_inode(const std::string& target) {
  if (!target.starts_with("socket:[") || !target.ends_with("]")) return {};
  // Cuts the 8 characters before the number and the bracket after it: "socket:[123]" has 12, so 3
  // are kept.
  return target.substr(8, target.size() - 9);
}

bool another_user_connects(const std::string& name) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  // The child leaves only through _exit, so it never returns into the test program's code or runs
  // its exit handlers.
  if (child == 0) {
    // The user id goes last, since giving up root first would take away the right to change the
    // groups.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::size_t size = std::min(name.size(), sizeof(address.sun_path) - 1);
    std::memcpy(address.sun_path, name.data(), size);
    if (name.starts_with("@")) address.sun_path[0] = '\0';  // an abstract name
    // An abstract name is measured exactly, a path with its closing zero: "@bus" counts 4 bytes,
    // "/tmp/s" counts 7.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size + (name.starts_with("@") ? 0 : 1));
    ::_exit(::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Exit 1 (not connected) and 2 (user not changed) both come out as false.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace orvex::test
