// The sample formats an audio device may deliver, as the device layer
// reports them.
#pragma once

#include <cstddef>
#include <string_view>

namespace orvex::platform::pulse {

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

std::string_view sample_format_name(SampleFormat format);
// Bytes of one sample of one channel.
std::size_t sample_size(SampleFormat format);

}  // namespace orvex::platform::pulse
