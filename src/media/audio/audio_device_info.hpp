#pragma once

#include <cstdint>
#include <string>

#include "state/record_schema.hpp"

namespace orvex {

// One audio input or output as listed to the page.
struct AudioDeviceInfo {
  std::string id;
  std::string name;
  std::uint32_t sample_rate = 0;  // Hz
  std::uint16_t channels = 0;
  bool operator==(const AudioDeviceInfo&) const = default;
};

}  // namespace orvex

// The reply table of the record above: its keys in declaration order, written by
// state/record_writing.hpp.
namespace orvex::schema {

template <>
struct RecordTable<AudioDeviceInfo> {
  static constexpr auto value = record<AudioDeviceInfo>(
      "struct AudioDeviceInfo",
      member("id", &AudioDeviceInfo::id),
      member("name", &AudioDeviceInfo::name),
      member("sample_rate", &AudioDeviceInfo::sample_rate),
      member("channels", &AudioDeviceInfo::channels));
};

}  // namespace orvex::schema
