#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "state/record_schema.hpp"

namespace orvex {

struct CameraInfo {
  std::string id;
  std::string name;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> resolutions;  // (width, height)
  bool operator==(const CameraInfo&) const = default;
};

}  // namespace orvex

// The reply table of the record above: its keys in declaration order, written by
// state/record_writing.hpp.
namespace orvex::schema {

template <>
struct RecordTable<CameraInfo> {
  static constexpr auto value = record<CameraInfo>(
      "struct CameraInfo",
      member("id", &CameraInfo::id),
      member("name", &CameraInfo::name),
      member("resolutions", &CameraInfo::resolutions));
};

}  // namespace orvex::schema
