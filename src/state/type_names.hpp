// What both studio-state readers say about values: the texts that failures
// name after "expected", the message templates, the descriptions of
// offending values, and the number rules of the integer and float members.
// The state-file reader and the command-argument readers take every message
// text from here; the records' keys and type texts are in record_tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "state/model.hpp"

namespace orvex::type_names {

// Expected texts of member kinds.
inline constexpr std::string_view expect_string = "a string";
inline constexpr std::string_view expect_boolean = "a boolean";
inline constexpr std::string_view expect_sequence = "a sequence";
inline constexpr std::string_view expect_u8 = "u8";
inline constexpr std::string_view expect_u32 = "u32";
inline constexpr std::string_view expect_u64 = "u64";
inline constexpr std::string_view expect_i32 = "i32";
inline constexpr std::string_view expect_f32 = "f32";
inline constexpr std::string_view expect_unit = "unit";
inline constexpr std::string_view expect_variant_identifier = "variant identifier";

// The position of `name` in `names`, if it is there (exact bytes).
std::optional<std::size_t> index_of_name(std::span<const std::string_view> names, std::string_view name);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string invalid_type(std::string_view unexpected, std::string_view expected);
std::string invalid_value(std::string_view unexpected, std::string_view expected);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);

// Descriptions of an offending value: "null", "boolean `true`",
// "integer `5`", "floating point `60.0`", "string \"..\"", "sequence", "map".
std::string describe_bool(bool value);
std::string describe_unsigned(std::uint64_t value);
std::string describe_signed(std::int64_t value);
std::string describe_float(double value);
std::string describe_string(std::string_view value);
std::string describe_value(const JsonValue& value);

// A JSON number as it was read: a literal without fraction or exponent that
// is not negative is unsigned, a negative one signed, anything else (and
// "-0", and integers beyond 64 bits) a 64-bit float.
struct Number {
  enum class Kind : std::uint8_t { unsigned_int, signed_int, floating } kind = Kind::unsigned_int;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
};
std::string describe_number(const Number& n);
// The number held by a JSON value, if it holds one.
std::optional<Number> number_of(const JsonValue& value);

// The integer members: a float is the wrong type even without a fraction; an
// integer outside [0, max] (or the i32 range) is the wrong value.
Result<std::uint64_t> unsigned_from_number(const Number& n, std::uint64_t max, std::string_view expected);
Result<std::int32_t> i32_from_number(const Number& n);

// How a 32-bit float member treats a number beyond the 32-bit range, one
// that would round to an infinity.
enum class F32Range : std::uint8_t {
  saturate,  // the largest finite 32-bit value of its sign (the state file's rule)
  refuse,    // fails with "invalid value: floating point `..`, expected f32"
};
bool f32_in_range(const Number& n);
Result<float> f32_from_number(const Number& n, F32Range range);

}  // namespace orvex::type_names
