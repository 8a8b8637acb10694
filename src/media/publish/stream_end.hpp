// Why a stream ended, as the log and the page are told: the kind of end and
// one plain sentence that says it.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace orvex {

enum class StreamEndCause {
  end_stream,           // ended with End Stream
  ingest_closed,        // the ingest closed the publish and did not take it again
  ingest_unreachable,   // the ingest could not be reached again within the reconnect window
  composition_ended,    // the composition's ffmpeg ended by itself
  connection_unstable,  // the connection was lost again right after each reconnect
};

// "end_stream", "ingest_closed", "ingest_unreachable", "composition_ended",
// "connection_unstable".
std::string_view stream_end_cause_name(StreamEndCause cause);

struct StreamEnd {
  StreamEndCause cause = StreamEndCause::end_stream;
  std::string message;  // one sentence, key masked
  bool operator==(const StreamEnd&) const = default;
};

// The end by End Stream.
StreamEnd ended_by_user();

}  // namespace orvex
