// What a process tree listens on, read from /proc: the sockets another
// process could connect to, and a connection attempt made as another user.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace orvex::test {

// The targets of a process's descriptors ("pipe:[…]", "socket:[…]", paths), by number.
std::map<int, std::string> descriptors_of(int pid);

// `pid` and every process descended from it.
std::vector<int> process_tree(int pid);

// The inodes of the TCP sockets in the listening state (/proc/net/tcp and tcp6).
std::set<std::string> listening_tcp_inodes();

// The Unix sockets in the listening state, by inode: their name ("@…" when
// abstract, empty when unnamed).
std::map<std::string, std::string> listening_unix_sockets();

// The inode of a "socket:[N]" descriptor target, or empty for any other.
std::string socket_inode(const std::string& target);

// Connects to the Unix socket `name` (as listening_unix_sockets gives it) from
// a child running as uid and gid 65534: true when the connection was taken.
// Needs root; false when the child could not change user.
bool another_user_connects(const std::string& name);

}  // namespace orvex::test
