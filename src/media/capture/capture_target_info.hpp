#pragma once

#include <cstdint>
#include <string>

#include "state/record_schema.hpp"

namespace orvex {

// One capture target as listed to the page: "display:<n>" or "window:<n>".
struct CaptureTargetInfo {
  std::string id;
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const CaptureTargetInfo&) const = default;
};

}  // namespace orvex

// The reply table of the record above: its keys in declaration order, written by
// state/record_writing.hpp.
namespace orvex::schema {

template <>
struct RecordTable<CaptureTargetInfo> {
  static constexpr auto value = record<CaptureTargetInfo>(
      "struct CaptureTargetInfo",
      member("id", &CaptureTargetInfo::id),
      member("name", &CaptureTargetInfo::name),
      member("width", &CaptureTargetInfo::width),
      member("height", &CaptureTargetInfo::height));
};

}  // namespace orvex::schema
