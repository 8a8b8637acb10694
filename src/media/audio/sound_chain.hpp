// The filter chain that shapes a source's sound, built the same for the
// programme on air and for a recording, and the runtime commands that take a
// running chain from one set of settings to another without a new ffmpeg.
//
// Every filter is always present under a fixed instance name: volume@gain,
// afade@start (the chain's first moments faded in), afftdn@denoise,
// agate@gate, acompressor@comp, agate@expand, alimiter@limit (a ceiling,
// with no level of its own), equalizer@eq, highpass@hp, lowpass@lp,
// adelay@sync (a negative sync offset delays nothing), then 48 kHz stereo. In a recording's ffmpeg the chain
// begins with an azmq receiver on an ipc socket in a PrivateFolder; in the
// composition the graph's own receiver takes the commands.
#pragma once

#include <string>
#include <vector>

#include "media/ffmpeg/graph_commands.hpp"
#include "state/model.hpp"

namespace orvex::audio {

// How long a sound rises from silence where its dynamics stages start at
// rest (the chain's start, or a device's first sound after a silence): a few
// times the compressor's attack, so that it follows the rise.
inline constexpr float kSettleSeconds = 0.08f;

// Every filter of the chain is always present under a fixed instance name,
// switched by its values or its "enable" expression, so that each later
// change is a command: gain and mute ("volume@gain"), noise suppression, the
// gate, the compressor, the expander, the limiter, the EQ preset and the sync
// offset (a delay of the sound; a negative offset, which would need the
// picture held back, delays nothing). Its first kSettleSeconds fade in, so
// that its dynamics stages, which start at rest, let nothing through above
// the level they settle to. The chain ends in 48 kHz stereo. With a
// `command_socket` (a path of letters, digits, '/', '.', '_' and '-') it
// begins with an "azmq" receiver of the commands bound there; in a graph that
// has a receiver of its own, the commands reach the chain through that one.
std::string sound_chain_text(const AudioSettings& audio, const std::string& command_socket = {});

// The commands that take a chain built for `from` to what `to` asks for.
std::vector<GraphCommand> sound_chain_commands(const AudioSettings& from, const AudioSettings& to);

// The shortest text that reads back as the same float, never with an exponent.
std::string plain_float(float value);

}  // namespace orvex::audio
