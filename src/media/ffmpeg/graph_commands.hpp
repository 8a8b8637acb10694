// Runtime commands into the filter graph of a running ffmpeg: the graph's
// zmq filter listens on a local socket in a private folder, and each command
// ("<filter instance> <command> <argument>", for example "overlay@o1 x 640")
// is answered by ffmpeg once a picture has passed the filter.
//
// The link is a zmq dealer on the IPC socket "run-<n>" in a private 0700
// folder (private_folder). Placements go as "overlay@o<k> x|y" and
// "scale@s<k> w|h" to the zmq filter on the composed picture and are posted
// without waiting (an answer that reports a refusal makes the next placement
// a rebuild); send() waits for the answers where a caller needs them.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace orvex {

struct GraphCommand {
  std::string target;    // the filter's instance name, e.g. "overlay@o1"
  std::string command;   // e.g. "x"
  std::string argument;  // e.g. "640"
};

// The connection to one ffmpeg run's zmq filter.
class GraphCommandLink {
 public:
  // A link for the socket `socket_path` (in a private folder; the path holds
  // only letters, digits, '/', '.', '_' and '-'). ffmpeg binds it when it
  // starts; commands sent before then wait for it.
  static Result<GraphCommandLink> open(std::filesystem::path socket_path);
  GraphCommandLink(GraphCommandLink&&) noexcept;
  GraphCommandLink& operator=(GraphCommandLink&&) noexcept;
  ~GraphCommandLink();

  // The zmq filter of the graph, escaped for the graph text:
  // "zmq=bind_address=ipc\\://<path>".
  std::string filter_text() const;
  // Sends every command and waits at most `limit` for the answers to them
  // and to every command posted before; fails with the first refusal
  // ("<target> <command>: <ffmpeg's answer>") or when the answers did not
  // come in time.
  Result<void> send(const std::vector<GraphCommand>& commands, std::chrono::milliseconds limit);
  // Sends every command without waiting: ffmpeg takes them with its next
  // picture, which on a busy machine can be most of a second away. Fails
  // when they cannot be sent, or when ffmpeg refused one posted before.
  Result<void> post(const std::vector<GraphCommand>& commands);

 private:
  // Reads the answers that came (waiting until `deadline` while any is
  // due and `wait` holds); the first refusal among them, if any.
  Result<void> take_answers(std::chrono::steady_clock::time_point deadline, bool wait);

  struct Sockets;
  explicit GraphCommandLink(std::unique_ptr<Sockets> sockets);
  std::unique_ptr<Sockets> sockets_;
  std::size_t unanswered_ = 0;
};

}  // namespace orvex
