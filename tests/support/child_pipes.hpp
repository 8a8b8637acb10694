// Child programs driven through pipes: run one to its end with its standard
// output and error kept apart, or talk to one line by line (tools/orvex-cmd).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvex::test {

// Environment changes for a child: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct RunResult {
  int status = -1;  // exit status; -1 when it could not start or was killed by a signal
  std::string out;
  std::string err;
};

// Runs argv (no shell) with `input` on its standard input, waits up to
// `timeout_ms` (then kills it) and returns both output streams.
RunResult run_captured(const std::vector<std::string>& argv, const EnvChanges& env = {},
                       const std::string& input = "", int timeout_ms = 60000);

// A running child with its standard input and output on pipes; standard error
// goes to `err_path` (or is dropped).
class PipedChild {
 public:
  PipedChild(const std::vector<std::string>& argv, const EnvChanges& env, const std::string& err_path = "");
  ~PipedChild();
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  bool running() const { return pid_ > 0; }
  int pid() const { return pid_; }
  bool write_line(const std::string& line);
  // The next line of standard output without its line break, or nullopt at
  // its end or after `timeout_ms`.
  std::optional<std::string> read_line(int timeout_ms = 30000);
  // Closes standard input (the child sees the end of its input).
  void close_input();
  // Closes standard input and waits for the exit status (-1 when killed).
  int finish(int timeout_ms = 30000);

 private:
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

#ifdef ORVEX_TEST_BIN_DIR
// The headless command runner and the studio program of this build (the
// tools and the program are built beside the tests/ folder).
inline std::string orvex_cmd_path() { return std::string(ORVEX_TEST_BIN_DIR) + "/../orvex-cmd"; }
inline std::string orvex_path() { return std::string(ORVEX_TEST_BIN_DIR) + "/../orvex"; }
#endif

}  // namespace orvex::test
