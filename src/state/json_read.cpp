#include "state/json_read.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <new>
#include <optional>

#include "state/arg_readers.hpp"
#include "state/type_names.hpp"

namespace orvex {
namespace state_json {
namespace {

using namespace type_names;

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidUnicode = "invalid unicode code point";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHex = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";

// Every array or object opened takes one; the outermost object included, at
// most 127 can be open at once.
constexpr int kNestingBudget = 128;

constexpr std::uint32_t bit(std::size_t i) { return 1u << i; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Byte classes inside a string: 0 plain ASCII, 1 ends the fast scan (quote,
// backslash, control character), 2 starts a multi-byte UTF-8 sequence.
struct StringClasses {
  unsigned char cls[256]{};
  constexpr StringClasses() {
    for (int c = 0; c < 0x20; ++c) cls[c] = 1;
    cls[static_cast<unsigned char>('"')] = 1;
    cls[static_cast<unsigned char>('\\')] = 1;
    for (int c = 0x80; c < 0x100; ++c) cls[c] = 2;
  }
};
constexpr StringClasses kStringClasses;

// Length of the valid UTF-8 sequence at `p`, or 0 when it is not one.
int utf8_sequence_length(const char* p, const char* end) {
  auto at = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(p[i]); };
  auto avail = end - p;
  unsigned char c0 = at(0);
  auto cont = [](unsigned char c) { return c >= 0x80 && c <= 0xbf; };
  if (c0 < 0xc2) return 0;
  if (c0 < 0xe0) return avail >= 2 && cont(at(1)) ? 2 : 0;
  if (c0 < 0xf0) {
    unsigned char lo = c0 == 0xe0 ? 0xa0 : 0x80, hi = c0 == 0xed ? 0x9f : 0xbf;
    return avail >= 3 && at(1) >= lo && at(1) <= hi && cont(at(2)) ? 3 : 0;
  }
  if (c0 < 0xf5) {
    unsigned char lo = c0 == 0xf0 ? 0x90 : 0x80, hi = c0 == 0xf4 ? 0x8f : 0xbf;
    return avail >= 4 && at(1) >= lo && at(1) <= hi && cont(at(2)) && cont(at(3)) ? 4 : 0;
  }
  return 0;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The reader. Every step returns false on failure, after recording the one
// message with its position in `error_`; nothing read before is kept.
//
// Positions. A position is a byte index into the text, shown as the line
// (1 + the line feeds before it) and the column (the bytes between the start
// of its line and the index, so an index at the start of a line is column 0).
// A failure is reported at one of two indexes:
//  - peek: one past the next unread byte, never past the end of the text,
//    i.e. the column of that byte counted from 1. Used where a failure is
//    seen by looking at a byte without taking it: a value that cannot start
//    there ("expected value"), a missing `:`/`,`, a key that is not a
//    string, a trailing comma or trailing characters, an open bracket over
//    the nesting budget, a leading zero or a fraction without digits, and
//    EOF met while looking for the next token. An empty text therefore
//    fails at column 0, a byte-order mark at column 1.
//  - here: the index of the next unread byte, i.e. just after what has been
//    taken. Used for failures found in what was taken: the bad byte of a
//    literal, the escapes, control characters and encoding of a string
//    (UTF-8 is judged once the string is closed), and every failure of the
//    record rules: a value of the wrong kind or range points just after that
//    value (or just before a wrong-kind array or object, which is not
//    taken), a missing field or too-short array just after the closing brace
//    or bracket, a duplicate field just after the repeated key and the blank
//    space that follows it, and a failure inside a FilterKind's fields just
//    after the whole FilterKind value. "{}" thus fails at column 2.
class Reader {
 public:
  explicit Reader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  Result<AppState> run() {
    AppState state;
    if (!read(state)) return fail(std::move(error_));
    if (peek_ws() >= 0) {
      fail_peek(kTrailingCharacters);
      return fail(std::move(error_));
    }
    return state;
  }

  Result<JsonValue> run_value() {
    JsonValue value;
    if (!parse_value<true>(&value)) return fail(std::move(error_));
    if (peek_ws() >= 0) {
      fail_peek(kTrailingCharacters);
      return fail(std::move(error_));
    }
    return value;
  }

 private:
  const char* begin_;
  const char* p_;
  const char* end_;
  int budget_ = kNestingBudget;
  std::string scratch_;
  std::string error_;

  // --- failures ------------------------------------------------------------

  bool fail_at(const char* at, std::string_view message) {
    std::size_t line = 1;
    const char* line_start = begin_;
    for (const char* q = begin_; q < at;) {
      const void* nl = std::memchr(q, '\n', static_cast<std::size_t>(at - q));
      if (!nl) break;
      ++line;
      q = static_cast<const char*>(nl) + 1;
      line_start = q;
    }
    error_ = fmt::format("{} at line {} column {}", message, line, at - line_start);
    return false;
  }
  bool fail_here(std::string_view message) { return fail_at(p_, message); }
  bool fail_peek(std::string_view message) { return fail_at(p_ < end_ ? p_ + 1 : end_, message); }

  // --- tokens --------------------------------------------------------------

  // Skips whitespace; the next byte (not taken), or -1 at the end.
  int peek_ws() {
    while (p_ < end_) {
      char c = *p_;
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++p_;
    }
    return -1;
  }

  bool enter() {
    if (--budget_ == 0) return fail_peek(kRecursionLimit);
    return true;
  }
  void leave() { ++budget_; }

  // The rest of null/true/false after its first byte.
  bool parse_ident(const char* rest) {
    for (; *rest; ++rest) {
      if (p_ == end_) return fail_here(kEofValue);
      if (*p_++ != *rest) return fail_here(kExpectedIdent);
    }
    return true;
  }

  bool hex4(std::uint32_t& out) {
    if (end_ - p_ < 4) {
      p_ = end_;
      return fail_here(kEofString);
    }
    std::uint32_t v = 0;
    bool ok = true;
    for (int i = 0; i < 4; ++i) {
      int h = hex_value(p_[i]);
      ok = ok && h >= 0;
      v = (v << 4) | static_cast<std::uint32_t>(h < 0 ? 0 : h);
    }
    p_ += 4;
    if (!ok) return fail_here(kInvalidEscape);
    out = v;
    return true;
  }

  // After a backslash; appends the unescaped text to scratch_.
  bool parse_escape() {
    if (p_ == end_) return fail_here(kEofString);
    char c = *p_++;
    switch (c) {
      case '"': scratch_.push_back('"'); return true;
      case '\\': scratch_.push_back('\\'); return true;
      case '/': scratch_.push_back('/'); return true;
      case 'b': scratch_.push_back('\b'); return true;
      case 'f': scratch_.push_back('\f'); return true;
      case 'n': scratch_.push_back('\n'); return true;
      case 'r': scratch_.push_back('\r'); return true;
      case 't': scratch_.push_back('\t'); return true;
      case 'u': break;
      default: return fail_here(kInvalidEscape);
    }
    std::uint32_t n = 0;
    if (!hex4(n)) return false;
    if (n >= 0xdc00 && n <= 0xdfff) return fail_here(kLoneLeadingSurrogate);
    if (n < 0xd800 || n > 0xdbff) {
      append_utf8(scratch_, n);
      return true;
    }
    // A leading surrogate must be followed by the escape of a trailing one.
    if (p_ == end_) return fail_here(kEofString);
    if (*p_++ != '\\') return fail_here(kUnexpectedEndOfHex);
    if (p_ == end_) return fail_here(kEofString);
    if (*p_++ != 'u') return fail_here(kUnexpectedEndOfHex);
    std::uint32_t n2 = 0;
    if (!hex4(n2)) return false;
    if (n2 < 0xdc00 || n2 > 0xdfff) return fail_here(kLoneLeadingSurrogate);
    append_utf8(scratch_, (((n - 0xd800) << 10) | (n2 - 0xdc00)) + 0x10000);
    return true;
  }

  // At the opening quote. `out` views the text itself when the string holds
  // no escape, else scratch_; it is valid until the next string is parsed.
  bool parse_string(std::string_view& out) {
    ++p_;
    const char* seg = p_;
    bool copied = false;
    bool bad_utf8 = false;
    for (;;) {
      while (p_ < end_) {
        unsigned char cls = kStringClasses.cls[static_cast<unsigned char>(*p_)];
        if (cls == 0) {
          ++p_;
        } else if (cls == 2) {
          int len = utf8_sequence_length(p_, end_);
          bad_utf8 = bad_utf8 || len == 0;
          p_ += len == 0 ? 1 : len;
        } else {
          break;
        }
      }
      if (p_ == end_) return fail_here(kEofString);
      char c = *p_;
      if (c == '"') {
        if (copied) {
          scratch_.append(seg, p_);
          out = scratch_;
        } else {
          out = std::string_view(seg, static_cast<std::size_t>(p_ - seg));
        }
        ++p_;
        if (bad_utf8) return fail_here(kInvalidUnicode);
        return true;
      }
      if (c == '\\') {
        if (!copied) {
          scratch_.clear();
          copied = true;
        }
        scratch_.append(seg, p_);
        ++p_;
        if (!parse_escape()) return false;
        seg = p_;
        continue;
      }
      ++p_;
      return fail_here(kControlCharacter);
    }
  }

  // Decimal exponent of a literal's leading digit, plus one: positive when
  // its magnitude is at least 1. Tells overflow from underflow.
  static long long magnitude(const char* int_start, const char* int_end, const char* end) {
    long long lead = 0;
    const char* q = int_start;
    while (q < int_end && *q == '0') ++q;
    if (q < int_end) {
      lead = int_end - q;
    } else if (int_end < end && *int_end == '.') {
      const char* f = int_end + 1;
      while (f < end && *f == '0') ++f;
      lead = -(f - (int_end + 1));
    }
    const char* e = int_end;
    while (e < end && *e != 'e' && *e != 'E') ++e;
    long long exp = 0;
    if (e < end) {
      ++e;
      bool neg = e < end && *e == '-';
      if (e < end && (*e == '-' || *e == '+')) ++e;
      for (; e < end && is_digit(*e); ++e)
        if (exp < 1000000000) exp = exp * 10 + (*e - '0');
      if (neg) exp = -exp;
    }
    return lead + exp;
  }

  // At '-' or a digit.
  bool parse_number(Number& n) {
    const char* start = p_;
    bool negative = false;
    if (*p_ == '-') {
      negative = true;
      ++p_;
      if (p_ == end_) return fail_here(kEofValue);
    }
    const char* int_start = p_;
    char c = *p_;
    if (c == '0') {
      ++p_;
      if (p_ < end_ && is_digit(*p_)) return fail_peek(kInvalidNumber);
    } else if (c >= '1' && c <= '9') {
      ++p_;
      while (p_ < end_ && is_digit(*p_)) ++p_;
    } else {
      ++p_;
      return fail_here(kInvalidNumber);
    }
    const char* int_end = p_;
    bool is_float = false;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      const char* frac = p_;
      while (p_ < end_ && is_digit(*p_)) ++p_;
      if (p_ == frac) return fail_peek(p_ == end_ ? kEofValue : kInvalidNumber);
      is_float = true;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return fail_here(kEofValue);
      if (!is_digit(*p_)) {
        ++p_;
        return fail_here(kInvalidNumber);
      }
      while (p_ < end_ && is_digit(*p_)) ++p_;
      is_float = true;
    }
    if (!is_float) {
      std::uint64_t v = 0;
      bool fits = true;
      for (const char* q = int_start; q < int_end; ++q) {
        auto digit = static_cast<std::uint64_t>(*q - '0');
        if (v > (UINT64_MAX - digit) / 10) {
          fits = false;
          break;
        }
        v = v * 10 + digit;
      }
      if (fits) {
        if (!negative) {
          n.kind = Number::Kind::unsigned_int;
          n.u = v;
        } else if (v == 0) {
          n.kind = Number::Kind::floating;
          n.d = -0.0;
        } else if (v <= (std::uint64_t{1} << 63)) {
          n.kind = Number::Kind::signed_int;
          n.i = static_cast<std::int64_t>(0 - v);
        } else {
          n.kind = Number::Kind::floating;
          n.d = -static_cast<double>(v);
        }
        return true;
      }
      // Beyond 64 bits an integer literal is read as a float.
    }
    double d = 0;
    auto res = std::from_chars(start, p_, d);
    if (res.ec == std::errc::result_out_of_range) {
      if (magnitude(int_start, int_end, p_) > 0) return fail_here(kNumberOutOfRange);
      d = negative ? -0.0 : 0.0;
    } else if (res.ec != std::errc() || res.ptr != p_) {
      return fail_here(kInvalidNumber);
    }
    if (std::isinf(d)) return fail_here(kNumberOutOfRange);
    n.kind = Number::Kind::floating;
    n.d = d;
    return true;
  }

  // A value of the wrong kind where `expected` was wanted: scalars are taken
  // first (their own syntax failures win), arrays and objects are not.
  bool invalid_type_here(std::string_view expected) {
    int c = peek_ws();
    switch (c) {
      case 'n':
        ++p_;
        if (!parse_ident("ull")) return false;
        return fail_here(invalid_type("null", expected));
      case 't':
        ++p_;
        if (!parse_ident("rue")) return false;
        return fail_here(invalid_type(describe_bool(true), expected));
      case 'f':
        ++p_;
        if (!parse_ident("alse")) return false;
        return fail_here(invalid_type(describe_bool(false), expected));
      case '"': {
        std::string_view s;
        if (!parse_string(s)) return false;
        return fail_here(invalid_type(describe_string(s), expected));
      }
      case '[': return fail_here(invalid_type("sequence", expected));
      case '{': return fail_here(invalid_type("map", expected));
      default: break;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      Number n;
      if (!parse_number(n)) return false;
      return fail_here(invalid_type(describe_number(n), expected));
    }
    return fail_peek(c < 0 ? kEofValue : kExpectedValue);
  }

  // Object and array steps. next_key: 1 with the key parsed, 0 at the
  // closing brace (not taken), -1 on failure. next_element: 1 with the
  // element's first byte next, 0 at the closing bracket (not taken).
  int step_failed(std::string_view message) {
    fail_peek(message);
    return -1;
  }

  int next_key(bool& first, std::string_view& key) {
    int c = peek_ws();
    if (c == '}') return 0;
    if (c < 0) return step_failed(kEofObject);
    if (c == ',' && !first) {
      ++p_;
      c = peek_ws();
      if (c == '}') return step_failed(kTrailingComma);
      if (c < 0) return step_failed(kEofValue);
    } else if (first) {
      first = false;
    } else {
      return step_failed(kExpectedObjectCommaOrEnd);
    }
    if (c != '"') return step_failed(kKeyMustBeString);
    return parse_string(key) ? 1 : -1;
  }

  bool object_colon() {
    int c = peek_ws();
    if (c == ':') {
      ++p_;
      return true;
    }
    return fail_peek(c < 0 ? kEofObject : kExpectedColon);
  }

  int next_element(bool& first) {
    int c = peek_ws();
    if (c == ']') return 0;
    if (c < 0) return step_failed(kEofList);
    if (c == ',' && !first) {
      ++p_;
      c = peek_ws();
      if (c == ']') return step_failed(kTrailingComma);
      if (c < 0) return step_failed(kEofValue);
      return 1;
    }
    if (first) {
      first = false;
      return 1;
    }
    return step_failed(kExpectedListCommaOrEnd);
  }

  // After the last field of an array-form record.
  bool end_record_array() {
    int c = peek_ws();
    if (c == ']') {
      ++p_;
      return true;
    }
    if (c == ',') {
      ++p_;
      return fail_peek(peek_ws() == ']' ? kTrailingComma : kTrailingCharacters);
    }
    return fail_peek(c < 0 ? kEofList : kTrailingCharacters);
  }

  // At an array's opening bracket: `element()` reads each element, called
  // with its first byte next; the closing bracket is taken at the end.
  template <class Element>
  bool read_elements(Element&& element) {
    if (!enter()) return false;
    ++p_;
    bool first = true;
    for (;;) {
      int r = next_element(first);
      if (r < 0) return false;
      if (r == 0) break;
      if (!element()) return false;
    }
    ++p_;
    leave();
    return true;
  }

  // At an object's opening brace: `member(key)` reads each member, called
  // with its key parsed and the `:` not yet taken; the closing brace is taken
  // at the end.
  template <class Member>
  bool read_members(Member&& member) {
    if (!enter()) return false;
    ++p_;
    bool first = true;
    for (;;) {
      std::string_view key;
      int r = next_key(first, key);
      if (r < 0) return false;
      if (r == 0) break;
      if (!member(key)) return false;
    }
    ++p_;
    leave();
    return true;
  }

  // --- generic values (config, FilterKind members, unknown members) --------

  template <bool Build>
  bool parse_value(JsonValue* out) {
    int c = peek_ws();
    switch (c) {
      case 'n':
        ++p_;
        if (!parse_ident("ull")) return false;
        if constexpr (Build) *out = nullptr;
        return true;
      case 't':
        ++p_;
        if (!parse_ident("rue")) return false;
        if constexpr (Build) *out = true;
        return true;
      case 'f':
        ++p_;
        if (!parse_ident("alse")) return false;
        if constexpr (Build) *out = false;
        return true;
      case '"': {
        std::string_view s;
        if (!parse_string(s)) return false;
        if constexpr (Build) *out = JsonValue::string_t(s);
        return true;
      }
      case '[': {
        JsonValue::array_t* arr = nullptr;
        if constexpr (Build) {
          *out = JsonValue::array();
          arr = out->get_ptr<JsonValue::array_t*>();
        }
        return read_elements([&] {
          if constexpr (Build) {
            arr->emplace_back();
            return parse_value<true>(&arr->back());
          } else {
            return parse_value<false>(nullptr);
          }
        });
      }
      case '{': {
        JsonValue::object_t* obj = nullptr;
        if constexpr (Build) {
          *out = JsonValue::object();
          obj = out->get_ptr<JsonValue::object_t*>();
        }
        return read_members([&](std::string_view key) {
          if constexpr (Build) {
            // Of a repeated key the later value wins.
            JsonValue& slot = (*obj)[std::string(key)];
            return object_colon() && parse_value<true>(&slot);
          } else {
            return object_colon() && parse_value<false>(nullptr);
          }
        });
      }
      default: break;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      Number n;
      if (!parse_number(n)) return false;
      if constexpr (Build) {
        switch (n.kind) {
          case Number::Kind::unsigned_int: *out = n.u; break;
          case Number::Kind::signed_int: *out = n.i; break;
          case Number::Kind::floating: *out = n.d; break;
        }
      }
      return true;
    }
    return fail_peek(c < 0 ? kEofValue : kExpectedValue);
  }

  bool skip_value() { return parse_value<false>(nullptr); }

  // --- member kinds --------------------------------------------------------

  bool read(std::string& out) {
    if (peek_ws() != '"') return invalid_type_here(expect_string);
    std::string_view s;
    if (!parse_string(s)) return false;
    out.assign(s);
    return true;
  }

  bool read(std::optional<std::string>& out) {
    if (peek_ws() == 'n') {
      ++p_;
      if (!parse_ident("ull")) return false;
      out.reset();
      return true;
    }
    return read(out.emplace());
  }

  bool read(bool& out) {
    int c = peek_ws();
    if (c == 't' || c == 'f') {
      ++p_;
      if (!parse_ident(c == 't' ? "rue" : "alse")) return false;
      out = c == 't';
      return true;
    }
    return invalid_type_here(expect_boolean);
  }

  bool read_number(Number& n, std::string_view expected) {
    int c = peek_ws();
    if (c == '-' || (c >= '0' && c <= '9')) return parse_number(n);
    return invalid_type_here(expected);
  }

  template <class T>
  bool read_unsigned(T& out, std::string_view expected) {
    Number n;
    if (!read_number(n, expected)) return false;
    auto r = unsigned_from_number(n, std::numeric_limits<T>::max(), expected);
    if (!r) return fail_here(r.message());
    out = static_cast<T>(*r);
    return true;
  }

  bool read(std::uint8_t& out) { return read_unsigned(out, expect_u8); }
  bool read(std::uint32_t& out) { return read_unsigned(out, expect_u32); }
  bool read(std::uint64_t& out) { return read_unsigned(out, expect_u64); }

  bool read(std::int32_t& out) {
    Number n;
    if (!read_number(n, expect_i32)) return false;
    auto r = i32_from_number(n);
    if (!r) return fail_here(r.message());
    out = *r;
    return true;
  }

  bool read(float& out) {
    Number n;
    if (!read_number(n, expect_f32)) return false;
    // The state file's rule: beyond the 32-bit range a number becomes infinite.
    out = *f32_from_number(n, F32Range::to_infinity);
    return true;
  }

  bool read(JsonValue& out) { return parse_value<true>(&out); }

  template <class T>
  bool read(std::vector<T>& out) {
    if (peek_ws() != '[') return invalid_type_here(expect_sequence);
    return read_elements([&] {
      out.emplace_back();
      return read(out.back());
    });
  }

  // A name string, or an object whose one member is a name with null.
  template <class E>
  bool read_unit_enum(E& out, std::span<const std::string_view> names) {
    int c = peek_ws();
    if (c == '"') return read_enum_name(out, names);
    if (c != '{') return fail_peek(c < 0 ? kEofValue : kExpectedValue);
    if (!enter()) return false;
    ++p_;
    if (peek_ws() != '"') return invalid_type_here(expect_variant_identifier);
    if (!read_enum_name(out, names) || !object_colon()) return false;
    if (peek_ws() != 'n') return invalid_type_here(expect_unit);
    ++p_;
    if (!parse_ident("ull")) return false;
    leave();
    c = peek_ws();
    if (c == '}') {
      ++p_;
      return true;
    }
    return fail_here(c < 0 ? kEofObject : kExpectedValue);
  }

  template <class E>
  bool read_enum_name(E& out, std::span<const std::string_view> names) {
    std::string_view s;
    if (!parse_string(s)) return false;
    auto i = index_of_name(names, s);
    if (!i) return fail_here(unknown_variant(s, names));
    out = static_cast<E>(*i);
    return true;
  }

  bool read(SourceKind& out) { return read_unit_enum(out, source_kind_names); }
  bool read(TransitionKind& out) { return read_unit_enum(out, transition_kind_names); }

  bool read_filter_tag(std::size_t& variant) {
    if (peek_ws() != '"') return invalid_type_here(expect_variant_identifier);
    std::string_view s;
    if (!parse_string(s)) return false;
    auto v = filter_kind_variant_from_tag(s);
    if (!v) return fail_here(v.message());
    variant = *v;
    return true;
  }

  // A tagged FilterKind: the tag is judged where it stands, the other
  // members are held and read by the variant's table once the value is
  // closed.
  bool read(FilterKind& out) {
    int c = peek_ws();
    std::size_t variant = 0;
    FilterContent content;
    std::vector<std::pair<std::string, JsonValue>> members;
    std::vector<JsonValue> elements;
    if (c == '{') {
      bool tagged = false;
      bool ok = read_members([&](std::string_view key) {
        if (key == filter_kind_tag_key) {
          if (tagged) {
            peek_ws();
            return fail_here(duplicate_field(filter_kind_tag_key));
          }
          if (!object_colon() || !read_filter_tag(variant)) return false;
          tagged = true;
          return true;
        }
        members.emplace_back(std::string(key), JsonValue());
        return object_colon() && parse_value<true>(&members.back().second);
      });
      if (!ok) return false;
      if (!tagged) return fail_here(missing_field(filter_kind_tag_key));
      content.members.reserve(members.size());
      for (const auto& [key, value] : members) content.members.emplace_back(key, &value);
    } else if (c == '[') {
      // The first element is the tag, the others are held.
      bool tagged = false;
      bool ok = read_elements([&] {
        if (!tagged) {
          tagged = true;
          return read_filter_tag(variant);
        }
        elements.emplace_back();
        return parse_value<true>(&elements.back());
      });
      if (!ok) return false;
      if (!tagged) return fail_here(missing_field(filter_kind_tag_key));
      content.positional = true;
      for (const JsonValue& e : elements) content.elements.push_back(&e);
    } else {
      return invalid_type_here(filter_kind_type_text);
    }
    auto kind = filter_kind_from_content(variant, content, F32Range::to_infinity);
    if (!kind) return fail_here(kind.message());
    out = std::move(*kind);
    return true;
  }

  // --- records -------------------------------------------------------------

  // Reads a record in object or array form; `field(i)` reads member i at
  // the cursor. `seen` receives the members that were present.
  template <class Field>
  bool read_record(const RecordShape& shape, std::uint32_t& seen, Field&& field) {
    seen = 0;
    const std::size_t n = shape.fields.size();
    int c = peek_ws();
    if (c == '{') {
      bool ok = read_members([&](std::string_view key) {
        int i = shape.index_of(key);
        if (i < 0) return object_colon() && skip_value();
        auto idx = static_cast<std::size_t>(i);
        if (seen & bit(idx)) {
          peek_ws();
          return fail_here(duplicate_field(shape.fields[idx]));
        }
        if (!object_colon() || !field(idx)) return false;
        seen |= bit(idx);
        return true;
      });
      if (!ok) return false;
      for (std::size_t i = 0; i < n; ++i)
        if (!(seen & bit(i)) && !(shape.optional_in_object & bit(i))) return fail_here(missing_field(shape.fields[i]));
      return true;
    }
    if (c == '[') {
      if (!enter()) return false;
      ++p_;
      bool first = true;
      for (std::size_t i = 0; i < n; ++i) {
        int r = next_element(first);
        if (r < 0) return false;
        if (r == 0) {
          if (shape.optional_in_array & bit(i)) continue;
          ++p_;
          return fail_here(invalid_length(i, shape.length_text));
        }
        if (!field(i)) return false;
        seen |= bit(i);
      }
      if (!end_record_array()) return false;
      leave();
      return true;
    }
    return invalid_type_here(shape.type_text);
  }

  template <class Field>
  bool read_record(const RecordShape& shape, Field&& field) {
    std::uint32_t seen = 0;
    return read_record(shape, seen, std::forward<Field>(field));
  }

  bool read(AppState& s) {
    return read_record(app_state, [&](std::size_t i) {
      switch (i) {
        case 0: return read(s.scenes);
        case 1: return read(s.active_scene_id);
        case 2: return read(s.settings);
        case 3: return read(s.studio_mode);
        default: return read(s.studio_preview_scene_id);
      }
    });
  }

  bool read(AppSettings& s) {
    std::uint32_t seen = 0;
    bool ok = read_record(app_settings, seen, [&](std::size_t i) {
      switch (i) {
        case 0: return read(s.output);
        case 1: return read(s.rtmp_targets);
        case 2: return read(s.performance_mode);
        case 3: return read(s.theme);
        case 4: return read(s.chosen_preset);
        case 5: return read(s.recording);
        case 6: return read(s.hotkeys);
        case 7: return read(s.transition);
        case 8: return read(s.marlowix_bot_id);
        default: return read(s.marlowix_overlay_id);
      }
    });
    if (ok && !(seen & bit(app_settings_hotkeys))) s.hotkeys = default_hotkeys();
    return ok;
  }

  bool read(OutputSettings& s) {
    return read_record(output_settings, [&](std::size_t i) {
      switch (i) {
        case 0: return read(s.width);
        case 1: return read(s.height);
        case 2: return read(s.fps);
        case 3: return read(s.video_bitrate);
        case 4: return read(s.audio_bitrate);
        default: return read(s.encoder);
      }
    });
  }

  bool read(RtmpTarget& t) {
    return read_record(rtmp_target, [&](std::size_t i) {
      switch (i) {
        case 0: return read(t.label);
        case 1: return read(t.url);
        case 2: return read(t.stream_key);
        default: return read(t.platform);
      }
    });
  }

  bool read(RecordingSettings& s) {
    return read_record(recording_settings, [&](std::size_t i) {
      switch (i) {
        case 0: return read(s.output_dir);
        case 1: return read(s.format);
        default: return read(s.quality_crf);
      }
    });
  }

  bool read(HotkeyBinding& b) {
    return read_record(hotkey_binding, [&](std::size_t i) { return read(i == 0 ? b.action : b.accelerator); });
  }

  bool read(TransitionConfig& c) {
    return read_record(transition_config, [&](std::size_t i) { return i == 0 ? read(c.kind) : read(c.duration_ms); });
  }

  bool read(Scene& s) {
    return read_record(scene, [&](std::size_t i) {
      switch (i) {
        case 0: return read(s.id);
        case 1: return read(s.name);
        default: return read(s.sources);
      }
    });
  }

  bool read(SceneSource& s) {
    return read_record(scene_source, [&](std::size_t i) {
      switch (i) {
        case 0: return read(s.id);
        case 1: return read(s.name);
        case 2: return read(s.kind);
        case 3: return read(s.transform);
        case 4: return read(s.visible);
        case 5: return read(s.preview_enabled);
        case 6: return read(s.on_air_enabled);
        case 7: return read(s.locked);
        case 8: return read(s.config);
        case 9: return read(s.ai_filters);
        case 10: return read(s.audio);
        default: return read(s.filters);
      }
    });
  }

  bool read(Transform& t) {
    return read_record(transform, [&](std::size_t i) {
      float* slots[] = {&t.x, &t.y, &t.width, &t.height, &t.rotation, &t.opacity};
      return read(*slots[i]);
    });
  }

  bool read(SourceFilter& f) {
    return read_record(source_filter, [&](std::size_t i) {
      switch (i) {
        case 0: return read(f.id);
        case 1: return read(f.name);
        case 2: return read(f.enabled);
        default: return read(f.kind);
      }
    });
  }

  bool read(AudioSettings& s) {
    return read_record(audio_settings, [&](std::size_t i) {
      switch (i) {
        case 0: return read(s.device_id);
        case 1: return read(s.gain_db);
        case 2: return read(s.mute);
        case 3: return read(s.monitor);
        case 4: return read(s.sync_offset_ms);
        default: return read(s.filters);
      }
    });
  }

  bool read(AudioFilters& f) {
    return read_record(audio_filters, [&](std::size_t i) {
      switch (i) {
        case 0: return read(f.noise_suppression);
        case 1: return read(f.noise_gate_db);
        case 2: return read(f.compressor);
        case 3: return read(f.expander);
        case 4: return read(f.limiter);
        default: return read(f.eq_preset);
      }
    });
  }

  bool read(AiFilters& f) {
    return read_record(ai_filters, [&](std::size_t i) {
      switch (i) {
        case 0: return read(f.background_mode);
        case 1: return read(f.noise_suppression);
        default: return read(f.auto_framing);
      }
    });
  }
};

}  // namespace

Result<AppState> read_app_state(std::string_view text) {
  try {
    return Reader(text).run();
  } catch (const std::bad_alloc&) {
    return fail("out of memory while reading the state");
  }
}

Result<JsonValue> read_json_value(std::string_view text) {
  try {
    return Reader(text).run_value();
  } catch (const std::bad_alloc&) {
    return fail("out of memory while reading the state");
  }
}

}  // namespace state_json

Result<AppState> AppState::from_json_text(std::string_view text) { return state_json::read_app_state(text); }

}  // namespace orvex
