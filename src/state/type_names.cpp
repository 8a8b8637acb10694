/*
 * Checks and narrows numbers read from JSON, looks names up in tables, and words the failures of
 * both. Number is the form they share: number_of takes one out of a held JsonValue, the
 * from_number functions narrow it to the wanted type or fail, and the describe functions put the
 * refused value into the message. The messages carry no position in the text, and nothing here
 * keeps state between calls.
 */
#include "state/type_names.hpp"

#include <array>
#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "base/debug_text.hpp"
#include "state/json_text.hpp"

namespace orvex::type_names {
namespace {

// A float of magnitude at least FLT_MAX plus half its last unit rounds to
// infinity when narrowed.
constexpr double f32_overflow_threshold = 0x1.ffffffp+127;

}  // namespace

// The match is exact, letter case included, and the first of equal names wins. The state reader
// casts the index straight to an enumerator or takes it as the variant's number, so the order of a
// name table must follow the order of what it names.
std::optional<std::size_t> index_of_name(std::span<const std::string_view> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return std::nullopt;
}

// Three names a, b and c give "one of `a`, `b`, `c`"; an empty list takes the same path and leaves
// only "one of ".
std::string one_of(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }
std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }
std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}
std::string invalid_type(std::string_view unexpected, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected, expected);
}
std::string invalid_value(std::string_view unexpected, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", unexpected, expected);
}
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  return fmt::format("unknown variant `{}`, expected {}", name, one_of(names));
}

std::string describe_bool(bool value) { return value ? "boolean `true`" : "boolean `false`"; }
std::string describe_unsigned(std::uint64_t value) { return fmt::format("integer `{}`", value); }
std::string describe_signed(std::int64_t value) { return fmt::format("integer `{}`", value); }

std::string describe_float(double value) {
  // The state writer has no text for non-finite values; name them plainly.
  if (std::isnan(value)) return "floating point `NaN`";
  if (std::isinf(value)) return value < 0 ? "floating point `-inf`" : "floating point `inf`";
  return fmt::format("floating point `{}`", json_text::format_f64(value));
}

std::string describe_string(std::string_view value) {
  std::string out = "string ";
  // The 10 extra bytes cover the 7 of the prefix and the quotes; text with escapes may still make
  // the string grow.
  out.reserve(value.size() + 10);
  append_debug_quoted(out, value, C1Controls::escaped);
  return out;
}

std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::unsigned_int: return describe_unsigned(n.u);
    case Number::Kind::signed_int: return describe_signed(n.i);
    case Number::Kind::floating: break;
  }
  return describe_float(n.d);
}

std::optional<Number> number_of(const JsonValue& value) {
  Number n;
  // The unsigned test has to come first, because get_ptr for the signed type also answers for a
  // value stored as unsigned: 18446744073709551615 would then be read as -1.
  if (auto* u = value.get_ptr<const JsonValue::number_unsigned_t*>()) {
    n.kind = Number::Kind::unsigned_int;
    n.u = *u;
  } else if (auto* i = value.get_ptr<const JsonValue::number_integer_t*>()) {
    // A held value may carry a non-negative signed integer; it is the same number.
    if (*i >= 0) {
      n.kind = Number::Kind::unsigned_int;
      n.u = static_cast<std::uint64_t>(*i);
    } else {
      n.kind = Number::Kind::signed_int;
      n.i = *i;
    }
  } else if (auto* d = value.get_ptr<const JsonValue::number_float_t*>()) {
    n.kind = Number::Kind::floating;
    n.d = *d;
  } else {
    return std::nullopt;
  }
  return n;
}

std::string describe_value(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::value_t::null: return "null";
    case JsonValue::value_t::boolean: return describe_bool(value.get_ref<const JsonValue::boolean_t&>());
    case JsonValue::value_t::number_unsigned:
    case JsonValue::value_t::number_integer:
    // number_of returns a value for all three of these kinds, so its result is dereferenced
    // without a check.
    case JsonValue::value_t::number_float: return describe_number(*number_of(value));
    case JsonValue::value_t::string: return describe_string(value.get_ref<const JsonValue::string_t&>());
    case JsonValue::value_t::array: return "sequence";
    case JsonValue::value_t::object: return "map";
    case JsonValue::value_t::binary: return "byte array";
    case JsonValue::value_t::discarded: break;
  }
  return "null";
}

// `max` is inclusive, and the state reader casts the result to its own type afterwards, so it must
// not exceed that type's largest value. With 255, the number 255 passes and 256 is an invalid
// value, while 3.0 is an invalid type although it is whole.
Result<std::uint64_t> unsigned_from_number(const Number& n, std::uint64_t max, std::string_view expected) {
  switch (n.kind) {
    case Number::Kind::unsigned_int:
      if (n.u > max) return fail(invalid_value(describe_unsigned(n.u), expected));
      return n.u;
    // Refused without a look at its value: a non-negative number has to arrive as unsigned_int,
    // the way number_of makes it.
    case Number::Kind::signed_int: return fail(invalid_value(describe_signed(n.i), expected));
    case Number::Kind::floating: break;
  }
  return fail(invalid_type(describe_float(n.d), expected));
}

Result<std::int32_t> i32_from_number(const Number& n) {
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  switch (n.kind) {
    case Number::Kind::unsigned_int:
      // Compared as unsigned before the cast, so 2147483648 is refused instead of wrapping to a
      // negative number.
      if (n.u > static_cast<std::uint64_t>(hi)) return fail(invalid_value(describe_unsigned(n.u), expect_i32));
      return static_cast<std::int32_t>(n.u);
    case Number::Kind::signed_int:
      // Only the lower bound is tested, which relies on signed_int holding negative numbers:
      // -2147483648 passes, -2147483649 does not.
      if (n.i < lo) return fail(invalid_value(describe_signed(n.i), expect_i32));
      return static_cast<std::int32_t>(n.i);
    case Number::Kind::floating: break;
  }
  return fail(invalid_type(describe_float(n.d), expect_i32));
}

bool f32_in_range(const Number& n) {
  // Integers always fit, as the largest 64-bit one is near 1.8e19. The comparison is strict
  // because a value exactly at the threshold already rounds to infinity, and it is false for NaN.
  return n.kind != Number::Kind::floating || std::fabs(n.d) < f32_overflow_threshold;
}

Result<float> f32_from_number(const Number& n, F32Range range) {
  switch (n.kind) {
    case Number::Kind::unsigned_int: return static_cast<float>(n.u);
    case Number::Kind::signed_int: return static_cast<float>(n.i);
    case Number::Kind::floating: break;
  }
  if (f32_in_range(n)) return static_cast<float>(n.d);
  // NaN fails even when saturating, having no side to saturate to. The state reader dereferences
  // the saturated result unchecked, so no other number may fail in that mode: 1e39 becomes the
  // largest float and -1e39 its negative.
  if (range == F32Range::refuse || std::isnan(n.d)) return fail(invalid_value(describe_float(n.d), expect_f32));
  constexpr float largest = std::numeric_limits<float>::max();
  return n.d > 0 ? largest : -largest;
}

}  // namespace orvex::type_names
