/*
 * Gives each stream end cause its name and builds the end for End Stream; the names must stay in
 * enumerator order, which indexes them.
 */
#include "media/publish/stream_end.hpp"

namespace orvex {

std::string_view stream_end_cause_name(StreamEndCause cause) {
  static constexpr std::array<std::string_view, 5> kNames{"end_stream", "ingest_closed", "ingest_unreachable",
                                                          "composition_ended", "connection_unstable"};
  return kNames[static_cast<std::size_t>(cause)];
}

StreamEnd ended_by_user() { return {StreamEndCause::end_stream, "The stream was ended with End Stream."}; }

}  // namespace orvex
