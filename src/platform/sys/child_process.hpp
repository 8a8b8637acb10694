// Child processes started with separate arguments (never through a shell),
// with a chosen connection for each standard stream.
//
// Every descriptor the studio opens is close-on-exec, and the child closes
// everything above standard error and the descriptors it is given before the
// program runs, so nothing of the studio leaks into it. The child starts with
// default signal dispositions and an empty signal mask, whatever the studio
// has ignored or blocked.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/sys/unique_fd.hpp"

namespace orvex::platform::sys {

enum class Stdio {
  inherit,  // the studio's own stream
  null,     // /dev/null
  pipe,     // a pipe whose other end the caller takes
};

struct StdioSetup {
  Stdio in = Stdio::inherit;
  Stdio out = Stdio::inherit;
  Stdio err = Stdio::inherit;
  // Two more pipes beside the standard streams: descriptor 3, which the
  // child reads, and descriptor 4, which it writes (a browser's DevTools
  // pipe); the caller takes their ends with take_pipe_in / take_pipe_out.
  bool pipes_3_and_4 = false;
  // Descriptors the child is given as 3, 4, ... in this order (not with
  // pipes_3_and_4); the studio's own copies stay open, for the caller to close.
  std::vector<int> passed = {};
};

// How a child ended: an exit code, or the signal that killed it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;

  bool success() const { return code && *code == 0; }
  // "exit code N" or "signal N".
  std::string describe() const;
  bool operator==(const ExitStatus&) const = default;
};

// Whether the child leads a process group of its own, so that it can be ended
// together with every helper process it starts (`kill_group`).
enum class ProcessGroup { inherit, own };

// What the child's memory allocator does with large blocks it frees.
// `returned` is the allocator's own way: memory freed at the top of a heap,
// or a whole heap left empty, goes back to the system, and the next blocks
// are new pages, each faulted in and zeroed on first touch. A child that
// takes and frees a buffer of a picture's size for every picture it reads
// (ffmpeg reading raw video: 6 MB a picture at 1080p) then pays those faults
// again whenever a few more pictures than usual were in flight, and each
// return interrupts every processor its threads run on; on a virtual machine,
// where a fault is dear, that doubled ffmpeg's cost for the same work.
// `kept` keeps freed memory in the child for its next blocks: its resident
// size stays at its peak (a few pictures more). Tunables the user set for the
// allocator still take precedence.
enum class FreedMemory { returned, kept };

// The environment a child starts with: the studio's own, with the
// allocator's tunables for `memory` added to any the user set ("NAME=value").
std::vector<std::string> child_environment(char* const* inherited, FreedMemory memory);

class ChildProcess {
 public:
  // Starts `program` (a bare name is looked up on PATH) with `args` after it.
  // The error is the system's text, e.g. "No such file or directory (os error 2)".
  static Result<ChildProcess> start(const std::string& program, const std::vector<std::string>& args,
                                    StdioSetup stdio = {}, ProcessGroup group = ProcessGroup::inherit,
                                    FreedMemory memory = FreedMemory::returned);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Closes the pipes and reaps the child if it has already ended; a child
  // still running is left running (stop and wait for it first).
  ~ChildProcess();

  pid_t id() const { return pid_; }

  // The studio's ends of the pipes asked for; each can be taken once.
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }
  // With StdioSetup::pipes_3_and_4: the end that writes to the child's
  // descriptor 3, and the end that reads its descriptor 4.
  UniqueFd take_pipe_in() { return std::move(pipe_in_); }
  UniqueFd take_pipe_out() { return std::move(pipe_out_); }

  // Asks the child to end (SIGTERM).
  Result<void> terminate();
  // Ends the child at once (SIGKILL).
  Result<void> kill();
  // Ends the child and every process of its group at once (SIGKILL); for a
  // child started without a group of its own, the same as kill().
  Result<void> kill_group();

  // Waits without limit for the child to end.
  Result<ExitStatus> wait();
  // Waits at most `limit`; nothing when the child is still running then.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit);
  // Looks without waiting.
  Result<std::optional<ExitStatus>> try_wait();

 private:
  ChildProcess() = default;
  bool own_group_ = false;
  void close_all();

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  UniqueFd stdin_, stdout_, stderr_;
  UniqueFd pipe_in_, pipe_out_;
};

// What a program wrote while it ran to its end.
struct ProgramOutput {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Runs a program with empty standard input, collects both output streams
// and waits for it to end.
Result<ProgramOutput> run_program(const std::string& program, const std::vector<std::string>& args);
// The same, ending the program (SIGKILL) when it has not ended within
// `limit`: then the error "no answer within <N> ms".
Result<ProgramOutput> run_program(const std::string& program, const std::vector<std::string>& args,
                                  std::chrono::milliseconds limit);

// Writes to a pipe or socket whose reader has gone must fail with EPIPE
// rather than end the studio; the start-up calls this once (so do tests).
void ignore_broken_pipe_signal();

}  // namespace orvex::platform::sys
