// What carrying raw pictures to ffmpeg costs, by way of carrying them: the
// loopback TCP the feeders used before, TCP with large buffers on both ends, a pipe
// (default and enlarged to the system's limit) read by ffmpeg as `pipe:3`,
// vmsplice into the enlarged pipe, and the feeders' own picture pipe
// (platform/sys/picture_pipe: vmsplice without blocking, waiting for room in
// polls that see a stop).
//
// Each side writes whole 1920x1080 bgr24 pictures (6.2 MB) at a fixed rate, as
// a screen's feeder does, to an ffmpeg that reads them as a raw input and
// throws them away (`-f null`), so that what differs is the carrying alone.
// CPU per picture is the writing thread's own time plus ffmpeg's (all its
// threads) over the same window, after ffmpeg's start-up. The sides alternate
// within one run, the order turned each round, so a busy machine weighs on all
// of them alike. Prints min / median per side and rate, each side's ratio to
// the former TCP, ffmpeg's page faults per picture and the rate reached.
//
//   bench_frame_carrier [rounds=3] [seconds=4]
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/sys/picture_pipe.hpp"

extern char** environ;

namespace {

constexpr int kWidth = 1920, kHeight = 1080;
constexpr std::size_t kFrameBytes = std::size_t{kWidth} * kHeight * 3;
constexpr int kWarmFrames = 15;  // written before the window opens: ffmpeg's start-up stays out
constexpr int kBigSocketBuffer = 4 * 1024 * 1024;

enum class Carrier { tcp, tcp_large, pipe_default, pipe_large, vmsplice_large, picture_pipe };

const char* name_of(Carrier c) {
  switch (c) {
    case Carrier::tcp: return "tcp (as before)";
    case Carrier::tcp_large: return "tcp, 4 MiB buffers";
    case Carrier::pipe_default: return "pipe, 64 KiB";
    case Carrier::pipe_large: return "pipe, max size";
    case Carrier::vmsplice_large: return "vmsplice, max size";
    case Carrier::picture_pipe: return "feeder's picture pipe";
  }
  return "?";
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct ProcStat {
  double cpu = 0;            // user + system seconds, all threads
  unsigned long long minflt = 0;
};

ProcStat proc_stat(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  ProcStat out;
  auto close = text.rfind(')');
  if (close == std::string::npos) return out;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 10) out.minflt = std::stoull(field);
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  out.cpu = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  return out;
}

int pipe_max_size() {
  std::ifstream in("/proc/sys/fs/pipe-max-size");
  int size = 1 << 20;
  in >> size;
  return size;
}

// ffmpeg reading one raw 1080p bgr24 input from `url`; `fd3`, when given,
// becomes its descriptor 3.
pid_t start_ffmpeg(const std::string& url, int fps, int fd3) {
  std::vector<std::string> args = {"ffmpeg",      "-hide_banner", "-loglevel",   "error",   "-nostdin",
                                   "-f",          "rawvideo",     "-pix_fmt",    "bgr24",   "-video_size",
                                   "1920x1080",   "-framerate",   std::to_string(fps), "-i", url,
                                   "-f",          "null",         "-"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (fd3 >= 0) posix_spawn_file_actions_adddup2(&fa, fd3, 3);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "ffmpeg", &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

bool write_whole(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool vmsplice_whole(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    iovec iov{const_cast<std::uint8_t*>(data), size};
    ssize_t n = ::vmsplice(fd, &iov, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

struct Sample {
  double cpu_per_frame_ms = 0;
  double writer_ms = 0;
  double ffmpeg_ms = 0;
  double faults_per_frame = 0;
  double fps_reached = 0;
  bool ok = false;
};

// A connection like the feeder's: a loopback listener, ffmpeg connects.
struct TcpSide {
  int listen_fd = -1;
  int port = 0;
  bool open() {
    listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    if (::listen(listen_fd, 1) != 0) return false;
    socklen_t len = sizeof addr;
    getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return true;
  }
  int accept_within(int ms) {
    pollfd p{listen_fd, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return -1;
    return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  }
  ~TcpSide() {
    if (listen_fd >= 0) ::close(listen_fd);
  }
};

Sample run_side(Carrier carrier, int fps, double seconds, const std::vector<std::vector<std::uint8_t>>& frames) {
  Sample s;
  int write_fd = -1;
  orvex::platform::sys::UniqueFd picture_end;
  const std::atomic<bool> never{false};
  pid_t pid = -1;
  TcpSide tcp;
  if (carrier == Carrier::tcp || carrier == Carrier::tcp_large) {
    if (!tcp.open()) return s;
    std::string url = "tcp://127.0.0.1:" + std::to_string(tcp.port);
    if (carrier == Carrier::tcp_large) url += "?recv_buffer_size=" + std::to_string(kBigSocketBuffer);
    pid = start_ffmpeg(url, fps, -1);
    if (pid < 0) return s;
    write_fd = tcp.accept_within(10000);
    if (write_fd < 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return s;
    }
    int one = 1;
    setsockopt(write_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (carrier == Carrier::tcp_large) {
      int size = kBigSocketBuffer;
      setsockopt(write_fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
  } else if (carrier == Carrier::picture_pipe) {
    auto pipe = orvex::platform::sys::open_picture_pipe(kFrameBytes);
    if (!pipe) return s;
    int rd = fcntl(pipe->read_end.get(), F_DUPFD_CLOEXEC, 10);
    pid = start_ffmpeg("pipe:3", fps, rd);
    ::close(rd);
    if (pid < 0) return s;
    picture_end = std::move(pipe->write_end);
    write_fd = picture_end.get();
  } else {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return s;
    // Keep both ends off descriptor 3, which the child's copy lands on.
    int rd = fcntl(fds[0], F_DUPFD_CLOEXEC, 10), wr = fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
    ::close(fds[0]);
    ::close(fds[1]);
    if (carrier != Carrier::pipe_default) fcntl(wr, F_SETPIPE_SZ, pipe_max_size());
    pid = start_ffmpeg("pipe:3", fps, rd);
    ::close(rd);
    if (pid < 0) {
      ::close(wr);
      return s;
    }
    write_fd = wr;
  }

  const auto interval = std::chrono::nanoseconds(1'000'000'000 / fps);
  const int total = kWarmFrames + static_cast<int>(seconds * fps);
  auto next = std::chrono::steady_clock::now();
  double writer0 = 0;
  ProcStat ff0;
  std::chrono::steady_clock::time_point t0;
  bool ok = true;
  for (int i = 0; i < total && ok; ++i) {
    if (i == kWarmFrames) {
      writer0 = thread_cpu_seconds();
      ff0 = proc_stat(pid);
      t0 = std::chrono::steady_clock::now();
    }
    std::this_thread::sleep_until(next);
    const auto& f = frames[static_cast<std::size_t>(i) % frames.size()];
    if (carrier == Carrier::picture_pipe)
      ok = orvex::platform::sys::write_picture(picture_end, f.data(), f.size(), never) ==
           orvex::platform::sys::PictureWrite::written;
    else
      ok = carrier == Carrier::vmsplice_large ? vmsplice_whole(write_fd, f.data(), f.size())
                                              : write_whole(write_fd, f.data(), f.size());
    next += interval;
    const auto now = std::chrono::steady_clock::now();
    if (now - next > std::chrono::seconds(1)) next = now;
  }
  const double writer = thread_cpu_seconds() - writer0;
  const auto t1 = std::chrono::steady_clock::now();
  // Let ffmpeg take what is still in the buffers before its time is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  const ProcStat ff1 = proc_stat(pid);
  if (picture_end)
    picture_end.reset();
  else
    ::close(write_fd);
  int status = 0;
  waitpid(pid, &status, 0);
  const int frames_timed = total - kWarmFrames;
  s.ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  s.writer_ms = writer * 1000 / frames_timed;
  s.ffmpeg_ms = (ff1.cpu - ff0.cpu) * 1000 / frames_timed;
  s.cpu_per_frame_ms = s.writer_ms + s.ffmpeg_ms;
  s.faults_per_frame = static_cast<double>(ff1.minflt - ff0.minflt) / frames_timed;
  s.fps_reached = frames_timed / std::chrono::duration<double>(t1 - t0).count();
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double loadavg() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 4.0;
  signal(SIGPIPE, SIG_IGN);
  // Two different pictures, resident before the run, as a capture's frames are.
  std::vector<std::vector<std::uint8_t>> frames(2, std::vector<std::uint8_t>(kFrameBytes));
  for (std::size_t k = 0; k < frames.size(); ++k)
    for (std::size_t i = 0; i < kFrameBytes; ++i) frames[k][i] = static_cast<std::uint8_t>(i * 7 + k * 31);

  const std::vector<Carrier> carriers = {Carrier::tcp, Carrier::tcp_large, Carrier::pipe_default, Carrier::pipe_large,
                                         Carrier::vmsplice_large, Carrier::picture_pipe};
  const std::vector<int> rates = {30, 60};
  std::map<std::pair<int, int>, std::vector<Sample>> samples;
  std::printf("pipe-max-size %d bytes; load at start %.2f\n", pipe_max_size(), loadavg());
  std::vector<double> loads;
  for (int r = 0; r < rounds; ++r) {
    for (int fps : rates) {
      for (std::size_t k = 0; k < carriers.size(); ++k) {
        const std::size_t idx = (k + static_cast<std::size_t>(r)) % carriers.size();
        Sample s = run_side(carriers[idx], fps, seconds, frames);
        loads.push_back(loadavg());
        std::printf("round %d %2d fps %-20s %s %.2f ms/frame (writer %.2f, ffmpeg %.2f) faults %.0f, %.1f fps, load %.2f\n",
                    r + 1, fps, name_of(carriers[idx]), s.ok ? "ok  " : "FAIL", s.cpu_per_frame_ms, s.writer_ms,
                    s.ffmpeg_ms, s.faults_per_frame, s.fps_reached, loads.back());
        std::fflush(stdout);
        samples[{fps, static_cast<int>(idx)}].push_back(s);
      }
    }
  }
  std::printf("\nCPU per 1080p bgr24 picture, writer + ffmpeg, min / median of %d (load %.2f to %.2f)\n", rounds,
              *std::min_element(loads.begin(), loads.end()), *std::max_element(loads.begin(), loads.end()));
  for (int fps : rates) {
    std::vector<double> base;
    for (auto& s : samples[{fps, 0}]) base.push_back(s.cpu_per_frame_ms);
    const double base_med = median(base);
    for (std::size_t k = 0; k < carriers.size(); ++k) {
      std::vector<double> all, wr, ff, faults, reached;
      for (auto& s : samples[{fps, static_cast<int>(k)}]) {
        all.push_back(s.cpu_per_frame_ms);
        wr.push_back(s.writer_ms);
        ff.push_back(s.ffmpeg_ms);
        faults.push_back(s.faults_per_frame);
        reached.push_back(s.fps_reached);
      }
      std::printf("%2d fps %-20s %.2f / %.2f ms (writer %.2f, ffmpeg %.2f) ratio %.2f, faults %.0f, %.1f fps\n", fps,
                  name_of(carriers[k]), *std::min_element(all.begin(), all.end()), median(all), median(wr), median(ff),
                  median(all) / base_med, median(faults), median(reached));
    }
  }
  return 0;
}
