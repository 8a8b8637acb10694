// The vocabulary of the record tables (state/record_tables.hpp): a record's
// members as descriptors (key, pointer to the member, and whether it may be
// missing and what it then takes), the walk over them, and the reading rules
// the readers share once a record's values are held.
//
// Each record is declared once, as a table; the file reader, the argument
// readers and the writers take the keys, the order, the kinds and the
// defaults from it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <fmt/format.h>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

namespace orvex::schema {

// What a reader does when a member is missing.
enum class Absent : std::uint8_t {
  required,           // fails: missing field (object), invalid length (array)
  defaulted,          // takes its default in either form
  defaulted_in_object,  // takes its default when left out of an object; an array must hold it
};

// One member of record R, of type T. Without `make_default` a defaulted
// member keeps the value the record is made with.
template <class R, class T>
struct Member {
  using record_type = R;
  using value_type = T;
  std::string_view key;
  T R::*ptr;
  Absent absent = Absent::required;
  T (*make_default)() = nullptr;

  constexpr bool may_be_absent_from_object() const { return absent != Absent::required; }
  constexpr bool may_be_absent_from_array() const { return absent == Absent::defaulted; }
  void settle_absent(R& record) const {
    if (make_default) record.*ptr = make_default();
  }
};

template <class R, class T>
constexpr Member<R, T> member(std::string_view key, T R::*ptr) {
  return {key, ptr, Absent::required, nullptr};
}
template <class R, class T>
constexpr Member<R, T> optional_member(std::string_view key, T R::*ptr, T (*make_default)() = nullptr) {
  return {key, ptr, Absent::defaulted, make_default};
}
template <class R, class T>
constexpr Member<R, T> optional_in_object(std::string_view key, T R::*ptr) {
  return {key, ptr, Absent::defaulted_in_object, nullptr};
}

// A member of a reply record that is derived from the record when it is
// written (the writer calls `value(record)`); replies are never read back, so
// only the writer knows this kind.
template <class R, class F>
struct Computed {
  using record_type = R;
  std::string_view key;
  F value;
};

template <class R, class F>
constexpr Computed<R, F> computed(std::string_view key, F value) {
  return {key, value};
}

// A record's table: its type text ("struct Scene"), its members in
// declaration order (the order of the writers, of the array form and of the
// missing-member check).
template <class R, class... M>
struct Record {
  static constexpr std::size_t size = sizeof...(M);
  static_assert(size <= 32, "the readers keep the members seen in one 32-bit mask");

  std::string_view type_text;
  std::tuple<M...> members;
  std::array<std::string_view, size> keys;

  constexpr Record(std::string_view type, M... m) : type_text(type), members(m...), keys{m.key...} {}

  // The declaration index of `key`, or -1 when it is not a member.
  constexpr int index_of(std::string_view key) const {
    for (std::size_t i = 0; i < size; ++i)
      if (keys[i] == key) return static_cast<int>(i);
    return -1;
  }

  // "struct Scene with 3 elements": the expected text of a too-short array.
  std::string length_text() const {
    return fmt::format("{} with {} element{}", type_text, size, size == 1 ? "" : "s");
  }

  // Calls f(member) for every member in declaration order.
  template <class F>
  constexpr void for_each(F&& f) const {
    std::apply([&](const auto&... m) { (f(m), ...); }, members);
  }

  // f(member i) for a runtime index i < size; its answer.
  template <class F>
  constexpr auto visit(std::size_t i, F&& f) const {
    return visit_from<0>(i, f);
  }

 private:
  template <std::size_t I, class F>
  constexpr auto visit_from(std::size_t i, F& f) const {
    if constexpr (I + 1 == size) {
      return f(std::get<I>(members));
    } else {
      if (i == I) return f(std::get<I>(members));
      return visit_from<I + 1>(i, f);
    }
  }
};

template <class R, class... M>
constexpr Record<R, M...> record(std::string_view type_text, M... members) {
  return Record<R, M...>(type_text, members...);
}

// The table of each record and filter variant is a specialization holding
// `static constexpr auto value = record<R>(...)`; a filter variant also holds
// its `tag`.
template <class R>
struct RecordTable;

template <class R>
concept TabledRecord = requires { RecordTable<R>::value; };

template <class R>
inline constexpr const auto& table_of = RecordTable<R>::value;

// The names of a plain enumeration, in ordinal order.
template <class E>
struct EnumNames;

template <class E>
concept NamedEnum = requires { EnumNames<E>::value; };

constexpr std::uint32_t bit(std::size_t i) { return std::uint32_t{1} << i; }

// Settles the members for which `absent(i)` holds, in declaration order:
// each that `may_be_absent(member)` takes its default, and the first that
// may not is the answer (-1 when there is none).
template <class R, class Table, class IsAbsent, class MayBeAbsent>
int settle_absent(const Table& table, R& out, IsAbsent&& absent, MayBeAbsent&& may_be_absent) {
  int missing = -1;
  std::size_t i = 0;
  table.for_each([&](const auto& m) {
    if (missing < 0 && absent(i)) {
      if (may_be_absent(m))
        m.settle_absent(out);
      else
        missing = static_cast<int>(i);
    }
    ++i;
  });
  return missing;
}

// After an object: the first member not in `seen` that an object must hold.
template <class R, class Table>
int settle_absent_from_object(const Table& table, std::uint32_t seen, R& out) {
  return settle_absent(
      table, out, [&](std::size_t i) { return !(seen & bit(i)); },
      [](const auto& m) { return m.may_be_absent_from_object(); });
}

// An array that ended before member `from`: the first member from there on
// that an array must hold.
template <class R, class Table>
int settle_absent_from_array(const Table& table, std::size_t from, R& out) {
  return settle_absent(
      table, out, [&](std::size_t i) { return i >= from; },
      [](const auto& m) { return m.may_be_absent_from_array(); });
}

}  // namespace orvex::schema
