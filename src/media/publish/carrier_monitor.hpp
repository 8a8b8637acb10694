// The carrier's monitor: every quarter second it counts the pictures the
// ingest's program has read (those its kernel acknowledged, as far as its
// answers reach, by IngestReach), lets the picture rate age, judges the
// delivery's health (DeliveryHealth, from what the ingest's program really
// took, by IngestIntake) and measures the bit rate the ingest read, into
// StreamStats.
//
// Thread: "orvex-carrier-mon" runs monitor_loop until the carrier stops.
// Lock: the carrier's `Shared::mutex`, held only to settle the deliveries and
// read the socket's progress; the health and the bit rate are its own.
#pragma once

#include "media/publish/carrier_timeline.hpp"

namespace orvex::carrier {

void monitor_loop(StreamCarrier::Shared& shared);

}  // namespace orvex::carrier
