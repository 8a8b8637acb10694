/*
 * Runs a private nginx with the rtmp module for a test. The constructor picks a port and `launch`
 * writes the configuration, spawns nginx and polls the port; `pid_` is set only once the port
 * answers, so a positive `pid_` means a server that came up. `kill` clears `pid_` but keeps
 * `port_`, which lets `start_again` launch on the same address with the same folder and log. The
 * publish count is taken from that log.
 */
#include "support/rtmp_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/loopback.hpp"

namespace orvex::test {
namespace {

constexpr const char* kRtmpModule = "/usr/lib/nginx/modules/ngx_rtmp_module.so";

bool can_connect(std::uint16_t port) { return connect_loopback(port).valid(); }

}  // namespace

// Binding to port 0 lets the kernel choose, and `getsockname` reads the choice back; 0 is returned
// when either call fails. The socket is closed again here, so nothing reserves the port for the
// caller.
std::uint16_t free_loopback_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  std::uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

RtmpServer::RtmpServer(std::string directives) : directives_(std::move(directives)) {
  if (!have_program("nginx") || !std::filesystem::exists(kRtmpModule)) return;
  // Another process can take the port before nginx binds it, so up to three ports are tried.
  // `port_` goes back to 0 after a failure, which `start_again` reads as nothing to restart.
  for (int attempt = 0; attempt < 3 && pid_ < 0; ++attempt) {
    port_ = free_loopback_port();
    if (!launch()) port_ = 0;
  }
}

bool RtmpServer::launch() {
  const std::string dir = dir_.path().string();
  // The temporary stream closes at the end of this statement, so the configuration is on file
  // before nginx starts. `daemon off` keeps the master as our own child, whose pid can be
  // signalled and waited for.
  std::ofstream(dir_.path() / "nginx.conf")
      << "load_module " << kRtmpModule << ";\n"
      << "worker_processes 1; daemon off; error_log " << dir << "/error.log info; pid " << dir << "/nginx.pid;\n"
      << "events { worker_connections 64; }\n"
      << "rtmp { server { listen 127.0.0.1:" << port_ << "; " << directives_
      << " application live { live on; record off; } } }\n";
  int pid = spawn({"nginx", "-c", dir + "/nginx.conf", "-p", dir}, dir + "/stderr.log");
  if (pid <= 0) return false;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (can_connect(port_)) {
      pid_ = pid;
      return true;
    }
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) return false;  // it could not listen there
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  terminate(pid, 1000);
  return false;
}

void RtmpServer::kill() {
  if (pid_ <= 0) return;
  // The worker holds the connections; the master, held still, starts no new one.
  ::kill(pid_, SIGSTOP);
  // The workers are found by their parent's pid, so this must come before the master dies and they
  // get another parent.
  run({"pkill", "-KILL", "-P", std::to_string(pid_)});
  ::kill(pid_, SIGKILL);
  int status;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

void RtmpServer::pause() {
  if (pid_ <= 0) return;
  paused_ = true;
  ::kill(pid_, SIGSTOP);
  // The master is stopped first and the workers after it; `resume` goes the other way round.
  run({"pkill", "-STOP", "-P", std::to_string(pid_)});
}

void RtmpServer::resume() {
  if (pid_ <= 0 || !paused_) return;
  paused_ = false;
  run({"pkill", "-CONT", "-P", std::to_string(pid_)});
  ::kill(pid_, SIGCONT);
}

bool RtmpServer::start_again() {
  if (pid_ > 0 || port_ == 0) return pid_ > 0;
  return launch();
}

RtmpServer::~RtmpServer() {
  // A stopped process does not act on SIGTERM until it is continued, so without this `terminate`
  // would wait out its whole grace time.
  resume();
  if (pid_ > 0) terminate(pid_, 3000);
}

std::string RtmpServer::live_url() const { return "rtmp://127.0.0.1:" + std::to_string(port_) + "/live"; }

std::string RtmpServer::error_log() const { return read_file(dir_.path() / "error.log"); }

std::size_t RtmpServer::publish_count(const std::string& name) const {
  const std::string log = error_log();
  // The closing quote keeps the name 'cam' from also counting 'cam2'.
  const std::string line = name.empty() ? " publish: name=" : " publish: name='" + name + "'";
  std::size_t count = 0;
  for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
  return count;
}

// The pause comes before each try, the first one too, and `timeout` ends an ffprobe that hangs
// after 30 s. Since `run` joins both output streams, `out` holds error text as well as JSON, from
// the last try that ran.
int probe_live_stream(const std::string& url, const std::string& entries, std::string* out) {
  int rc = -1;
  for (int attempt = 0; attempt < 5 && rc != 0; ++attempt) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    rc = run({"timeout", "30", "ffprobe", "-v", "error", "-analyzeduration", "15000000", "-show_entries", entries,
              "-of", "json", url},
             out);
  }
  return rc;
}

}  // namespace orvex::test
