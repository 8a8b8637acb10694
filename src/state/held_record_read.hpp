// Reading a record whose values are already held by the reader: the members
// of an object by key, in held order, or the elements of an array by
// position. The argument readers read every record this way; the file reader
// reads a filter variant's members this way once the filter's tag is known.
//
// `Ops` is what differs between the readers:
//   Status                         bool (the file reader) or Result<void>
//   ok(), failed(status)
//   key_of(item), value_of(item)   an object member's key and value handle
//   read(handle, T& out, key)      one value by the rules of its kind
//   failure(message)               a failure of the record rules
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "state/record_schema.hpp"
#include "state/type_names.hpp"

namespace orvex::schema {

template <class R>
concept FilterVariant = requires { RecordTable<R>::tag; };

// The expected text of an array with more elements than members.
template <class R>
std::string too_long_text() {
  constexpr std::size_t n = table_of<R>.size;
  if constexpr (FilterVariant<R>)
    return fmt::format("{} element{} in sequence", n, n == 1 ? "" : "s");
  else
    return "fewer elements in array";
}

// Unknown keys are skipped without a look at their values; a key seen twice
// fails; after the last member the first required member not seen fails.
template <class R, class Ops, class Members>
typename Ops::Status read_held_object(R& out, const Members& members, Ops& ops) {
  constexpr const auto& table = table_of<R>;
  std::uint32_t seen = 0;
  for (const auto& item : members) {
    int i = table.index_of(ops.key_of(item));
    if (i < 0) continue;
    auto idx = static_cast<std::size_t>(i);
    if (seen & bit(idx)) return ops.failure(type_names::duplicate_field(table.keys[idx]));
    auto status = table.visit(idx, [&](const auto& m) { return ops.read(ops.value_of(item), out.*m.ptr, m.key); });
    if (ops.failed(status)) return status;
    seen |= bit(idx);
  }
  int missing = settle_absent_from_object(table, seen, out);
  if (missing >= 0) return ops.failure(type_names::missing_field(table.keys[static_cast<std::size_t>(missing)]));
  return ops.ok();
}

// The elements are the members in declaration order; where the array ends
// the members that may be left off take their defaults up to the first that
// may not.
template <class R, class Ops, class Elements>
typename Ops::Status read_held_array(R& out, const Elements& elements, Ops& ops) {
  constexpr const auto& table = table_of<R>;
  const std::size_t count = elements.size();
  for (std::size_t i = 0; i < table.size; ++i) {
    if (i >= count) {
      int missing = settle_absent_from_array(table, i, out);
      if (missing >= 0)
        return ops.failure(type_names::invalid_length(static_cast<std::size_t>(missing), table.length_text()));
      return ops.ok();
    }
    auto status = table.visit(i, [&](const auto& m) { return ops.read(ops.value_of(elements[i]), out.*m.ptr, m.key); });
    if (ops.failed(status)) return status;
  }
  if (count > table.size)
    return ops.failure(type_names::invalid_length(count, too_long_text<R>()));
  return ops.ok();
}

}  // namespace orvex::schema
