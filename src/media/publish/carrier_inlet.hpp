// The carrier's inlet: each composition's NUT stream read to its end, the
// one on air chosen (a newer one at its first keyframe from the picture its
// owner named on, unless its change-over was withdrawn), its packets placed on the stream's timeline,
// and the sound handed over from the one before without a gap or a step.
//
// Threads: one "orvex-carrier-in" per composition runs carry_composition;
// the carrier's owner asks wholly_on_air. Lock: the carrier's
// `Shared::mutex`, held by a reader for each packet it places (never while
// it reads its pipe), and by the owner for each question.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "media/publish/carrier_timeline.hpp"

namespace orvex::carrier {

// A composition's pipe holds this much of its programme (about a second at
// a stream's rates) while the reader is busy.
inline constexpr std::size_t kCompositionPipeBytes = 1 << 20;
// A new composition's sound waits at most this long after its picture went
// on air for the one before to reach it.
inline constexpr std::chrono::milliseconds kSoundHandoverLimit{500};

// Reads one composition's NUT stream from `fd` to its end; it goes on air
// at a keyframe no earlier than its picture `first_on_air`.
void carry_composition(StreamCarrier::Shared& shared, int fd, std::uint64_t number, std::uint32_t first_on_air);

// Picture and sound of composition `number` (or a newer one) are on air; its
// sound at the latest a moment after its picture (the caller holds the mutex).
bool wholly_on_air(const StreamCarrier::Shared& shared, std::uint64_t number);

}  // namespace orvex::carrier
