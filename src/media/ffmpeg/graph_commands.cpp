/*
 * Sends text commands to a running ffmpeg over a ZeroMQ dealer socket and keeps count of the
 * answers still owed. Posting first collects, without waiting, what has already arrived, then
 * sends; sending does the same and afterwards waits until its deadline. Both work on one shared
 * count, raised per command and lowered per answer, so the refusal of one command can surface in a
 * later call. Answers are counted, not matched to their commands.
 */
#include "media/ffmpeg/graph_commands.hpp"

#include <fmt/format.h>
#include <zmq.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace orvex {
namespace {

// Reads the error of the latest zmq call, so it has to run before another one replaces it.
std::string zmq_text() { return zmq_strerror(zmq_errno()); }

}  // namespace

struct GraphCommandLink::Sockets {
  void* context = nullptr;
  void* socket = nullptr;
  std::filesystem::path path;

  // The socket goes first, since terminating a context blocks until its sockets are closed. The
  // null tests serve an open() that failed halfway.
  ~Sockets() {
    if (socket) zmq_close(socket);
    if (context) zmq_ctx_term(context);
  }
};

GraphCommandLink::GraphCommandLink(std::unique_ptr<Sockets> sockets) : sockets_(std::move(sockets)) {}
GraphCommandLink::GraphCommandLink(GraphCommandLink&&) noexcept = default;
GraphCommandLink& GraphCommandLink::operator=(GraphCommandLink&&) noexcept = default;
// The destructor and moves are defined here because unique_ptr can delete Sockets only where that
// type is complete.
GraphCommandLink::~GraphCommandLink() = default;

Result<GraphCommandLink> GraphCommandLink::open(std::filesystem::path socket_path) {
  auto sockets = std::make_unique<Sockets>();
  sockets->path = std::move(socket_path);
  sockets->context = zmq_ctx_new();
  if (!sockets->context) return fail("cannot start the graph command link: " + zmq_text());
  // A dealer, so that the commands of one edit go out together: ffmpeg's
  // filter answers all that wait when the next picture passes it.
  sockets->socket = zmq_socket(sockets->context, ZMQ_DEALER);
  if (!sockets->socket) return fail("cannot start the graph command link: " + zmq_text());
  // With no linger, closing drops commands ffmpeg never took; otherwise terminating the context
  // could wait forever on an ffmpeg that is gone.
  const int linger = 0;
  zmq_setsockopt(sockets->socket, ZMQ_LINGER, &linger, sizeof linger);
  const std::string address = "ipc://" + sockets->path.string();
  if (zmq_connect(sockets->socket, address.c_str()) != 0)
    return fail("cannot connect the graph command link: " + zmq_text());
  return GraphCommandLink(std::move(sockets));
}

std::string GraphCommandLink::filter_text() const {
  // Two levels of escaping: the graph's, then the filter options'.
  return "zmq=bind_address=ipc\\\\://" + sockets_->path.string();
}

Result<void> GraphCommandLink::take_answers(std::chrono::steady_clock::time_point deadline, bool wait) {
  void* socket = sockets_->socket;
  std::optional<std::string> refusal;
  while (unanswered_ > 0) {
    // A zero timeout makes the poll return at once when the caller does not wait.
    long timeout = 0;
    if (wait) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      timeout = static_cast<long>(left.count());
    }
    zmq_pollitem_t item{socket, 0, ZMQ_POLLIN, 0};
    if (zmq_poll(&item, 1, timeout) < 0) {
      if (zmq_errno() == EINTR) continue;
      return fail("cannot read the graph's answer: " + zmq_text());
    }
    if (!(item.revents & ZMQ_POLLIN)) {
      if (!wait) break;
      // Goes back to measure the time left; the deadline test above ends the loop.
      continue;
    }
    // A longer answer is cut to this size, yet zmq_recv reports its full length: for 3000 bytes n
    // is 3000, so it is clamped to 1024 before the text is built.
    char buffer[1024];
    const int n = zmq_recv(socket, buffer, sizeof buffer, ZMQ_DONTWAIT);
    if (n < 0) continue;
    int more = 0;
    size_t more_size = sizeof more;
    zmq_getsockopt(socket, ZMQ_RCVMORE, &more, &more_size);
    if (n == 0 && more) continue;  // the envelope's empty frame
    --unanswered_;
    // "0 Success" when the filter took it; else the error number and its text.
    const std::string answer(buffer, static_cast<std::size_t>(std::min<int>(n, sizeof buffer)));
    // Only the first refusal is kept, but reading goes on so that the count of owed answers stays
    // right.
    if (answer.rfind("0 ", 0) != 0 && !refusal) refusal = answer;
  }
  if (refusal) return fail("the graph refused a command: " + *refusal);
  if (wait && unanswered_ > 0) return fail("the graph did not answer its commands in time");
  return success();
}

Result<void> GraphCommandLink::post(const std::vector<GraphCommand>& commands) {
  // A refusal found here belongs to an earlier post; it is held back so that the new commands
  // still go out, and returned after them.
  Result<void> earlier = take_answers(std::chrono::steady_clock::now(), false);
  for (const GraphCommand& c : commands) {
    const std::string text = fmt::format("{} {} {}", c.target, c.command, c.argument);
    // The empty frame stands where a request socket puts its envelope.
    if (zmq_send(sockets_->socket, "", 0, ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0 ||
        zmq_send(sockets_->socket, text.data(), text.size(), ZMQ_DONTWAIT) < 0)
      return fail("cannot send a graph command: " + zmq_text());
    ++unanswered_;
  }
  return earlier;
}

Result<void> GraphCommandLink::send(const std::vector<GraphCommand>& commands, std::chrono::milliseconds limit) {
  // An earlier refusal also ends the call here, with the new commands sent but their answers left
  // for a later call.
  if (auto posted = post(commands); !posted) return posted;
  return take_answers(std::chrono::steady_clock::now() + limit, true);
}

}  // namespace orvex
