// Writing a record from its table (state/record_schema.hpp): its members in
// declaration order or in ascending key order, each value by its type. The
// records the commands answer with, and the diagnostics file, are written
// through this, each from its one table.
//
// The reply records' tables sit beside their owners (each media record's
// header: stream status, ffmpeg status, devices, cameras, capture targets, the
// AI side process, capture readiness, recording status; app's: performance
// figures, the diagnostics report; auth/auth_tables.hpp: the user,
// auth.json, the sign-in status); a value derived from the record is a
// `computed` member. Replies are written in declaration order, the
// diagnostics file in ascending key order at every depth with floats widened
// to 64 bits, so each output keeps the key order it has always had.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "state/json_writer.hpp"
#include "state/record_schema.hpp"

namespace orvex::schema {

enum class KeyOrder : std::uint8_t {
  declared,   // the table's order (the replies)
  ascending,  // byte order of the keys, at every depth (the diagnostics file)
};

struct WriteForm {
  KeyOrder order = KeyOrder::declared;
  // A float as the 64-bit float it widens to (0.1f: 0.10000000149011612)
  // instead of its own shortest form (0.1).
  bool widen_floats = false;
};

template <json::Layout L, TabledRecord R>
void write_record_object(json::Writer<L>& w, const R& record, WriteForm form = {});

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};

template <class T>
inline constexpr bool is_plain_leaf =
    std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> || std::is_arithmetic_v<T> || NamedEnum<T>;
template <class T>
inline constexpr bool is_plain = is_plain_leaf<T>;
template <class T>
inline constexpr bool is_plain<std::optional<T>> = is_plain_leaf<T>;

}  // namespace detail

// A value written as it stands, without a table: a text, a flag, a number, a
// named enum, or an optional one of these.
template <class T>
concept PlainValue = detail::is_plain<T>;

// One value of a member's type: a text, a flag, a number, a named enum, an
// optional (null when empty), a pair (a two-element array), a list, or a
// tabled record.
template <json::Layout L, class T>
void write_value(json::Writer<L>& w, const T& value, WriteForm form = {}) {
  using namespace detail;
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.string(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(value);
  } else if constexpr (std::is_same_v<T, float>) {
    if (form.widen_floats)
      w.f64(static_cast<double>(value));
    else
      w.f32(value);
  } else if constexpr (std::is_same_v<T, double>) {
    w.f64(value);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    w.unsigned_int(value);
  } else if constexpr (std::is_integral_v<T>) {
    w.signed_int(value);
  } else if constexpr (NamedEnum<T>) {
    w.string(EnumNames<T>::value[static_cast<std::size_t>(value)]);
  } else if constexpr (IsOptional<T>::value) {
    if (value)
      write_value(w, *value, form);
    else
      w.null();
  } else if constexpr (IsPair<T>::value) {
    w.begin_array();
    write_value(w, value.first, form);
    write_value(w, value.second, form);
    w.end_array();
  } else if constexpr (IsVector<T>::value) {
    w.begin_array();
    for (const auto& item : value) write_value(w, item, form);
    w.end_array();
  } else {
    static_assert(TabledRecord<T>, "a member type without a JSON form");
    write_record_object(w, value, form);
  }
}

namespace detail {

// The member indexes of `table` in ascending key order.
template <class Table>
constexpr auto ascending_indexes(const Table& table) {
  std::array<std::size_t, Table::size> order{};
  for (std::size_t i = 0; i < Table::size; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return table.keys[a] < table.keys[b]; });
  return order;
}

}  // namespace detail

template <json::Layout L, TabledRecord R>
void write_record_object(json::Writer<L>& w, const R& record, WriteForm form) {
  const auto& table = table_of<R>;
  w.begin_object();
  auto write_member = [&](const auto& m) {
    w.key(m.key);
    if constexpr (requires { m.ptr; })
      write_value(w, record.*m.ptr, form);
    else
      write_value(w, m.value(record), form);
  };
  if (form.order == KeyOrder::declared) {
    table.for_each(write_member);
  } else {
    static constexpr auto order = detail::ascending_indexes(table_of<R>);
    for (std::size_t i : order) table.visit(i, write_member);
  }
  w.end_object();
}

// The record as a compact JSON object, members in declaration order.
template <TabledRecord R>
std::string compact_record_json(const R& record) {
  std::string out;
  json::CompactWriter w(out);
  write_record_object(w, record);
  return out;
}

}  // namespace orvex::schema
