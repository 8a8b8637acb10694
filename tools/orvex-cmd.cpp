// orvex-cmd: the studio's native side without a window, driven over standard
// input and output. A development tool for tests and for checking the studio
// from outside; it is not installed.
//
// It starts like the studio (logger, "ORVEX starting...", the state file under
// $APPDATA/orvex, SharedState, the command pool) and then reads one request
// per line on standard input:
//
//   {"cmd": "<command name>", "args": {<camelCase arguments>}, "id": <any JSON, optional>}
//
// Every answer and every event is written as one compact JSON line on standard
// output, in the order in which they happen:
//
//   {"id": <as sent>, "cmd": "<name>", "ok": <result value>}     a command succeeded
//   {"id": <as sent>, "cmd": "<name>", "error": "<text>"}         a command failed
//   {"event": "<area:action>", "payload": <JSON payload>}         an event was emitted
//   {"id": <as sent>, "error": "invalid request: <reason>"}       the line was not a request
//
// "id" appears only when the request carried one; a result is spliced in as
// the body wrote it. A line is no request when it is not a JSON value, not an
// object, has no string "cmd", nests deeper than 512 levels (refused while
// scanning, before a value is built, app/shell/request_reader.hpp) or holds a raw
// NUL byte; its answer carries "id" when a plain-valued "id" came before the
// fault. The error texts are those the page sees ("Command <name> not found",
// "invalid args `<key>` for command `<name>`: ...", "command not available:
// <name>", or the body's own text).
// Commands run concurrently as in the studio, so answers of requests sent
// together may come in any order (match them by "id"); with --serial each
// request is answered before the next line is read. Empty lines are skipped.
// At the end of input the tool waits for every pending answer and exits 0.
//
// With --audio-levels it also runs what the studio's set-up starts: the
// default input meter and the "audio:levels" event every 33 ms.
//
// Log lines go to standard error without colours, never into the output
// lines; ORVEX_LOG applies as in the studio. Standard output carries the JSON lines
// alone: the tool writes them to its own copy of descriptor 1 and points
// descriptor 1 at standard error before anything else runs, so whatever a
// library prints there (the screen-capture library's "Closed") ends up in the
// error stream.
//
// Tests reach the tool as ORVEX_TEST_BIN_DIR "/../orvex-cmd"
// (tests/support/child_pipes.hpp: orvex_cmd_path() and PipedChild).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "app/watch/engine_link.hpp"
#include "app/shell/events.hpp"
#include "app/shell/request_reader.hpp"
#include "app/studio_core.hpp"
#include "base/log.hpp"
#include "platform/sys/fd_io.hpp"

namespace {

using orvex::JsonValue;

std::string compact(const JsonValue& value) { return value.dump(-1, ' ', false, JsonValue::error_handler_t::replace); }

// One writer for every output line, so lines never interleave; it writes to
// the tool's own descriptor of the protocol stream.
class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}
  void write(std::string text) {
    text += '\n';
    std::lock_guard lock(mutex_);
    // A reader that went away loses the rest; the tool still finishes its calls.
    (void)orvex::platform::sys::write_all(fd_, text.data(), text.size());
  }
  // The payload is already compact JSON; it is written as it is.
  void write_event(std::string_view name, const std::string& payload) {
    std::string text = "{\"event\":";
    text += compact(JsonValue(std::string(name)));
    text += ",\"payload\":";
    text += payload;
    text += "}";
    write(std::move(text));
  }

 private:
  int fd_;
  std::mutex mutex_;
};

// The protocol's own descriptor: a copy of standard output, which then points
// at standard error. -1 when the descriptors cannot be arranged.
int take_protocol_stream() {
  std::fflush(stdout);
  int fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return -1;
  if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

class StdoutEvents final : public orvex::app::EventEmitter {
 public:
  explicit StdoutEvents(std::shared_ptr<LineWriter> out) : out_(std::move(out)) {}
  void emit(std::string_view name, std::string payload_json) override { out_->write_event(name, payload_json); }

 private:
  std::shared_ptr<LineWriter> out_;
};

// The answer line; the result value is spliced in as the body wrote it, so
// its member order is the one the page receives.
std::string answer_line(const JsonValue* id, const std::string& name, const orvex::CommandOutcome& outcome) {
  std::string line = "{";
  if (id) line += "\"id\":" + compact(*id) + ",";
  line += "\"cmd\":" + compact(JsonValue(name));
  line += outcome.ok ? ",\"ok\":" : ",\"error\":";
  line += outcome.json;
  line += "}";
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  bool serial = false;
  bool audio_levels = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--serial") == 0) {
      serial = true;
    } else if (std::strcmp(argv[i], "--audio-levels") == 0) {
      audio_levels = true;
    } else {
      std::fprintf(stderr, "usage: orvex-cmd [--serial] [--audio-levels] < requests\n");
      return 2;
    }
  }

  int protocol = take_protocol_stream();
  if (protocol < 0) {
    std::fprintf(stderr, "orvex-cmd: cannot set up standard output: %s\n", std::strerror(errno));
    return 101;
  }
  // A reader that goes away must not kill the tool in the middle of a write.
  std::signal(SIGPIPE, SIG_IGN);
  orvex::log::Options log_options = orvex::log::options_from_env();
  log_options.to_standard_error = true;
  log_options.color = false;
  if (!orvex::log::install(log_options)) {
    std::fprintf(stderr, "orvex-cmd: a logger is already installed\n");
    return 101;
  }

  auto out = std::make_shared<LineWriter>(protocol);
  auto events = std::make_shared<StdoutEvents>(out);
  orvex::StudioCoreOptions core_options;
  core_options.engine = orvex::media_engine_hooks();
  auto core = orvex::StudioCore::start(events, std::move(core_options));
  if (audio_levels) core->start_audio_level_tasks(events);

  std::string text;
  while (std::getline(std::cin, text)) {
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    orvex::ReadRequest read = orvex::read_request(text);
    const JsonValue& request = read.ok() ? read.value : read.heads;
    const JsonValue* id = nullptr;
    if (request.is_object() && request.contains("id")) id = &request["id"];
    auto reject = [&](const std::string& reason) {
      std::string line = "{";
      if (id) line += "\"id\":" + compact(*id) + ",";
      line += "\"error\":" + compact(JsonValue("invalid request: " + reason)) + "}";
      out->write(std::move(line));
    };
    if (!read.ok()) {
      reject(read.error);
      continue;
    }
    auto call = orvex::take_command_call(read, "cmd");
    if (!call) {
      reject(call.message());
      continue;
    }
    std::shared_ptr<const JsonValue> id_copy = id ? std::make_shared<const JsonValue>(*id) : nullptr;
    auto done = std::make_shared<std::promise<void>>();
    auto answered = done->get_future();
    std::string name = call->name;
    core->dispatcher().dispatch(std::move(*call), [out, id_copy, name, done](orvex::CommandOutcome o) {
      out->write(answer_line(id_copy.get(), name, o));
      done->set_value();
    });
    if (serial) answered.wait();
  }
  core->drain();
  orvex::stop_engine_children(*core->shared().engine);
  return 0;
}
