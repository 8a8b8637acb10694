// The carrier's connection to the ingest: opening the publish, writing the
// queued packets to it as FLV, connecting again when it breaks, moving to a
// new target, and the causes the stream ends with.
//
// Threads: "orvex-carrier-out" runs sender_loop, the one writer of the
// connection in use (its open, writes, reconnects and close); the carrier's
// owner runs publish_to_new_target, whose open of the new connection is its
// own until the writer takes it over at a keyframe. Lock: the carrier's
// `Shared::mutex`, taken for the queue, the waiting publish, the phase and
// the delivery counts, never across a call into the library; a connection's
// own state is its thread's alone. The library's error lines of a thread go
// to the connection that thread opens.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/result.hpp"
#include "media/publish/carrier_timeline.hpp"

namespace orvex::carrier {

// Once per process: the library's network and its log lines taken here.
void init_library();

// Writes to the ingest from the first picture (or at once) until the carrier
// stops or the stream ends; sets the phase and the end's cause.
void sender_loop(StreamCarrier::Shared& shared);

// Connects to `target` and has the publish accepted there within `limit`,
// then leaves it for the writer to take at the next keyframe (StreamCarrier::
// change_target).
Result<void> publish_to_new_target(StreamCarrier::Shared& shared, PublishTarget target,
                                   std::chrono::milliseconds limit);

}  // namespace orvex::carrier
