// Drives test_helper_window_probe: the real window with the embedded studio
// page under the current X server, one command per line on its standard input
// (see tests/platform/webview/helpers/window_probe.cpp for the commands).
// Scripted, or with `studio` the real command side with the media engine,
// whose preview pictures the window's preview scheme answers as the studio
// program's does. A test runs script in the page (call, eventually) and reads
// the answer; PrivateProfile gives it a web view profile of its own. The
// benchmarks of the real window (bench/window_first_paint.cpp,
// bench/window_page_cpu.cpp) drive the same helper program.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/support.hpp"

extern char** environ;

namespace orvex::test {

using namespace std::chrono_literals;

// The helper program with its standard input and output on pipes.
class Probe {
 public:
  // `program`: another build's probe (a bench puts two builds side by side).
  explicit Probe(const std::string& log_path, bool studio = false,
                 std::string program = std::string(ORVEX_TEST_BIN_DIR) + "/test_helper_window_probe") {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string mode = "--studio";
    char* argv[] = {program.data(), studio ? mode.data() : nullptr, nullptr};
    if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Probe() {
    if (to_ >= 0) close(to_);
    if (pid_ > 0) terminate(pid_, 5000);
    if (from_ >= 0) close(from_);
  }

  void send(const std::string& line) {
    std::string text = line + "\n";
    ASSERT_EQ(write(to_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // The next line that starts with `prefix` (earlier lines are kept in seen()).
  std::string wait_line(const std::string& prefix, std::chrono::milliseconds limit = 60s) {
    return wait_line(std::vector<std::string>{prefix}, limit);
  }
  // The next line that starts with any of `prefixes`.
  std::string wait_line(const std::vector<std::string>& prefixes, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
      for (std::size_t i = next_; i < lines_.size(); ++i) {
        for (const auto& prefix : prefixes) {
          if (lines_[i].rfind(prefix, 0) == 0) {
            next_ = i + 1;
            return lines_[i];
          }
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char buf[4096];
      ssize_t n = read(from_, buf, sizeof buf);
      if (n <= 0) return "";
      partial_.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = partial_.find('\n')) != std::string::npos) {
        lines_.push_back(partial_.substr(0, nl));
        partial_.erase(0, nl + 1);
      }
    }
  }

  // Runs an async function body in the page; its JSON result ("error ..." on failure).
  std::string call(const std::string& body) {
    send("call " + body);
    // A body that throws is answered by an error line, at once.
    std::string line = wait_line(std::vector<std::string>{"result ", "error "}, 60s);
    if (line.empty()) return "<no answer>";
    return line.rfind("result ", 0) == 0 ? line.substr(7) : line;
  }

  // Polls an expression until it yields `expected` (as JSON) or time runs out; the last value.
  std::string eventually(const std::string& expression, const std::string& expected, std::chrono::seconds limit = 30s) {
    auto until = std::chrono::steady_clock::now() + limit;
    std::string value;
    while (std::chrono::steady_clock::now() < until) {
      value = call("return " + expression);
      if (value == expected) return value;
      std::this_thread::sleep_for(100ms);
    }
    return value;
  }

  std::vector<std::string> lines_since(std::size_t from) const {
    return {lines_.begin() + static_cast<long>(std::min(from, lines_.size())), lines_.end()};
  }
  std::size_t line_count() const { return lines_.size(); }

  int wait_exit() {
    int status = 0;
    for (int i = 0; i < 300; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(100ms);
    }
    return -2;
  }

  bool ok() const { return pid_ > 0; }
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string partial_;
  std::vector<std::string> lines_;
  std::size_t next_ = 0;
};

// The web view keeps its profile under the XDG data and cache folders: a private pair per test.
struct PrivateProfile {
  TempDir dir;
  ScopedEnv data{"XDG_DATA_HOME", (dir.path() / "data").c_str()};
  ScopedEnv cache{"XDG_CACHE_HOME", (dir.path() / "cache").c_str()};
};

// The studio window's top-left corner on the screen ({-1, -1} when not found).
inline std::pair<int, int> window_origin() {
  std::string ids;
  if (run({"xdotool", "search", "--name", "^ORVEX$"}, &ids) != 0) return {-1, -1};
  std::string geometry;
  run({"xdotool", "getwindowgeometry", ids.substr(0, ids.find('\n'))}, &geometry);
  std::smatch m;
  if (!std::regex_search(geometry, m, std::regex("Position: (-?\\d+),(-?\\d+)"))) return {-1, -1};
  return {std::stoi(m[1]), std::stoi(m[2])};
}

// Clicks the centre of the first page element matching the CSS `selector` with the real pointer.
inline void click_element(Probe& probe, const std::string& selector) {
  std::string at = probe.call("const r = document.querySelector(" + ::testing::PrintToString(selector) +
                              ").getBoundingClientRect(); return [Math.round(r.left + r.width / 2), "
                              "Math.round(r.top + r.height / 2)]");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(at, m, std::regex("\\[(\\d+),(\\d+)\\]"))) << selector << ": " << at;
  auto [wx, wy] = window_origin();
  ASSERT_GE(wx, 0);
  ASSERT_EQ(run({"xdotool", "mousemove", "--sync", std::to_string(wx + std::stoi(m[1])),
                 std::to_string(wy + std::stoi(m[2])), "click", "1"}),
            0);
}

// Accepts a dialog window of the studio (a confirmation) when one opens within `limit`.
inline bool accept_dialog_if_shown(std::chrono::milliseconds limit) {
  std::string main_ids;
  run({"xdotool", "search", "--name", "^ORVEX$"}, &main_ids);
  const std::string main_id = main_ids.substr(0, main_ids.find('\n'));
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::string ids;
    run({"xdotool", "search", "--onlyvisible", "--name", "^ORVEX$"}, &ids);
    std::size_t pos = 0;
    while (pos < ids.size()) {
      std::size_t end = ids.find('\n', pos);
      if (end == std::string::npos) end = ids.size();
      std::string id = ids.substr(pos, end - pos);
      if (!id.empty() && id != main_id) {
        std::this_thread::sleep_for(300ms);  // pacing for the key, not a timing check
        run({"xdotool", "windowfocus", "--sync", id, "key", "Return"});
        return true;
      }
      pos = end + 1;
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// One picture of the whole X screen `display` (width x height) as PNG.
inline bool screenshot(const std::string& display, int width, int height, const std::string& png) {
  return run({"ffmpeg", "-v", "error", "-y", "-f", "x11grab", "-video_size",
              std::to_string(width) + "x" + std::to_string(height), "-i", display, "-frames:v", "1", png}) == 0;
}

}  // namespace orvex::test
