/*
 * Reads JSON text in a single forward pass, with one cursor, one nesting budget and one failure
 * record shared by all steps. A parsing step moves the cursor past what it accepts; when it
 * returns false, or -1 from an array or object step, the message and position are already
 * recorded, so callers only pass the failure up. The first byte of a value selects either a scalar
 * reader or a recursive walk through the array and object loops, and the same walk serves both
 * building and dropping a value. Line and column are computed only when the error is taken, so the
 * text must still be alive then.
 */
#include "state/json_scanner.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <fmt/format.h>

namespace orvex::state_json {

using namespace type_names;

namespace {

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


constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Byte classes inside a string: 0 plain ASCII, 1 ends the fast scan (quote,
// backslash, control character), 2 starts a multi-byte UTF-8 sequence.
struct StringClasses {
  // Zero-filled first, so bytes not set below, 0x7f included, count as plain ASCII.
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
  // Bytes are compared as unsigned because char may be signed. The caller guarantees p < end; the
  // length checks below come before the later bytes are touched.
  auto at = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(p[i]); };
  auto avail = end - p;
  unsigned char c0 = at(0);
  auto cont = [](unsigned char c) { return c >= 0x80 && c <= 0xbf; };
  // Rejects stray continuation bytes (0x80 to 0xbf) and the leads 0xc0 and 0xc1, which could only
  // spell ASCII in two bytes.
  if (c0 < 0xc2) return 0;
  if (c0 < 0xe0) return avail >= 2 && cont(at(1)) ? 2 : 0;
  if (c0 < 0xf0) {
    // The second byte has a narrower range after two leads: 0xe0 needs at least 0xa0, or the form
    // is overlong, and 0xed at most 0x9f, or it encodes a surrogate. So ED A0 80, which would be
    // U+D800, yields 0.
    unsigned char lo = c0 == 0xe0 ? 0xa0 : 0x80, hi = c0 == 0xed ? 0x9f : 0xbf;
    return avail >= 3 && at(1) >= lo && at(1) <= hi && cont(at(2)) ? 3 : 0;
  }
  if (c0 < 0xf5) {
    // Same idea for four bytes: 0xf0 needs at least 0x90 to avoid overlong forms, and 0xf4 at most
    // 0x8f to stay within U+10FFFF.
    unsigned char lo = c0 == 0xf0 ? 0x90 : 0x80, hi = c0 == 0xf4 ? 0x8f : 0xbf;
    return avail >= 4 && at(1) >= lo && at(1) <= hi && cont(at(2)) && cont(at(3)) ? 4 : 0;
  }
  return 0;
}

// Does not check `cp`: parse_escape has already ruled out lone surrogates, and a combined pair
// cannot exceed U+10FFFF. Example: 0x20ac takes the three-byte branch and gives E2 82 AC.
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

// Decimal exponent of a literal's leading digit, plus one: positive when
// its magnitude is at least 1. Tells overflow from underflow.
long long magnitude(const char* int_start, const char* int_end, const char* end) {
  // Examples: "123.4e5" gives 3 + 5 = 8, "0.00123" gives -2 + 0 = -2, and "0.001e400" gives -2 +
  // 400 = 398.
  long long lead = 0;
  const char* q = int_start;
  while (q < int_end && *q == '0') ++q;
  if (q < int_end) {
    lead = int_end - q;
  } else if (int_end < end && *int_end == '.') {
    const char* f = int_end + 1;
    while (f < end && *f == '0') ++f;
    // Counts the zeros right after the point, as a negative number.
    lead = -(f - (int_end + 1));
  }
  const char* e = int_end;
  while (e < end && *e != 'e' && *e != 'E') ++e;
  long long exp = 0;
  if (e < end) {
    ++e;
    bool neg = e < end && *e == '-';
    if (e < end && (*e == '-' || *e == '+')) ++e;
    // Digits stop accumulating once exp reaches a billion, so an exponent of any length stays
    // below ten billion and cannot overflow, while its sign still decides the result.
    for (; e < end && is_digit(*e); ++e)
      if (exp < 1000000000) exp = exp * 10 + (*e - '0');
    if (neg) exp = -exp;
  }
  return lead + exp;
}

}  // namespace

// Returns false so that callers can fail and return in one statement. The message is copied, so a
// temporary may be passed; a later failure replaces an earlier one.
bool JsonScanner::fail_at(const char* at, std::string_view message) {
  error_.assign(message);
  error_at_ = at;
  return false;
}

std::string JsonScanner::take_error() {
  std::size_t line = 1;
  const char* line_start = begin_;
  for (const char* q = begin_; q < error_at_;) {
    const void* nl = std::memchr(q, '\n', static_cast<std::size_t>(error_at_ - q));
    if (!nl) break;
    ++line;
    q = static_cast<const char*>(nl) + 1;
    line_start = q;
  }
  return fmt::format("{} at line {} column {}", error_, line, error_at_ - line_start);
}

bool JsonScanner::fail_value_expected(int next) { return fail_peek(next < 0 ? kEofValue : kExpectedValue); }

// Uses the index of the unread byte itself, one less than fail_value_expected would report for the
// same byte.
bool JsonScanner::fail_object_not_closed(int next) { return fail_here(next < 0 ? kEofObject : kExpectedValue); }

// With the full budget of 128, the 127th open container brings it to 1 and passes; the 128th
// brings it to 0 and is refused. This also bounds the recursion of parse_any. Callers enter before
// taking the bracket, so the failure points at it. A refused level is not given back.
bool JsonScanner::enter() {
  if (--budget_ > 0) return true;
  nesting_exceeded_ = true;
  return fail_peek(kRecursionLimit);
}

// `rest` must be null-terminated. A byte is taken before it is compared, so a mismatch is reported
// just after it. What follows the literal is not examined: "nullx" passes here and fails at the
// next step.
bool JsonScanner::parse_ident(const char* rest) {
  for (; *rest; ++rest) {
    if (p_ == end_) return fail_here(kEofValue);
    if (*p_++ != *rest) return fail_here(kExpectedIdent);
  }
  return true;
}

bool JsonScanner::hex4(std::uint32_t& out) {
  // Judged byte by byte: the first that is not a hex digit is where the
  // escape stops.
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    if (p_ == end_) return fail_here(kEofString);
    int h = hex_value(*p_++);
    if (h < 0) return fail_here(kInvalidEscape);
    v = (v << 4) | static_cast<std::uint32_t>(h);
  }
  // Written only after all four digits are good; at four bits each the value is at most 0xffff.
  out = v;
  return true;
}

// Starts just after the backslash and appends the decoded character to scratch_, which
// parse_string_rest has prepared.
bool JsonScanner::parse_escape() {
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
  // A trailing surrogate with no leading one before it gets the same message as an unpaired
  // leading one.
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

// The string from `seg` on, with p_ at the first byte that is not plain
// ASCII.
bool JsonScanner::parse_string_rest(const char* seg, std::string_view& out) {
  // `seg` marks the start of the run not yet copied. Until the first escape nothing is copied and
  // the result can view the text; from then on scratch_ collects the decoded string run by run.
  bool copied = false;
  bool bad_utf8 = false;
  for (;;) {
    while (p_ < end_) {
      unsigned char cls = kStringClasses.cls[static_cast<unsigned char>(*p_)];
      if (cls == 0) {
        ++p_;
      } else if (cls == 2) {
        int len = utf8_sequence_length(p_, end_);
        // A bad sequence is only remembered and skipped by one byte. A bad escape, a control
        // character or a missing closing quote further on is therefore reported instead.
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
      // The quote is taken before the encoding verdict, so that failure lands just after the
      // closing quote.
      ++p_;
      if (bad_utf8) return fail_here(kInvalidUnicode);
      return true;
    }
    if (c == '\\') {
      if (!copied) {
        // Discards the previous escaped string, which ends the validity of a view still pointing
        // at it.
        scratch_.clear();
        copied = true;
      }
      scratch_.append(seg, p_);
      ++p_;
      if (!parse_escape()) return false;
      // The next run begins after the escape: a\nb appends "a", then the line feed, then "b" at
      // the closing quote.
      seg = p_;
      continue;
    }
    ++p_;
    return fail_here(kControlCharacter);
  }
}

// Checks the JSON grammar by hand first, then converts. Integers that fit in 64 bits stay exact;
// fractions, exponents and larger integers become floating. Needs at least one unread byte.
bool JsonScanner::parse_number(Number& n) {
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
    // A zero may not be followed by another digit. The digit is not taken, so "01" fails at column
    // 2.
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
      // Tests for overflow before multiplying. With v = 1844674407370955161, a next digit of 5
      // fits exactly, while 6 lowers the limit to ...160 and ends the integer reading.
      if (v > (UINT64_MAX - digit) / 10) {
        fits = false;
        break;
      }
      v = v * 10 + digit;
    }
    if (fits) {
      if (!negative) {
        n.kind = Number::Kind::unsigned_int;
        // An integer cannot hold negative zero, so "-0" becomes a float to keep its sign.
        n.u = v;
      } else if (v == 0) {
        n.kind = Number::Kind::floating;
        n.d = -0.0;
      } else if (v <= (std::uint64_t{1} << 63)) {
        n.kind = Number::Kind::signed_int;
        n.i = static_cast<std::int64_t>(0 - v);
      } else {
        n.kind = Number::Kind::floating;
        // Magnitudes above 2^63 that still fit 64 bits have no signed integer form and are rounded
        // to a double.
        n.d = -static_cast<double>(v);
      }
      return true;
    }
    // Beyond 64 bits an integer literal is read as a float.
  }
  double d = 0;
  auto res = std::from_chars(start, p_, d);
  // from_chars reports the same error for too large and too small, so magnitude() separates them:
  // "1e400" gives 401 and fails, "1e-400" gives -399 and becomes a zero with the literal's sign.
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

// Since a scalar is taken first, its type error is placed just after it. Arrays and objects are
// not opened, so their error is at the bracket's own index and the budget is unchanged.
bool JsonScanner::invalid_type_here(std::string_view expected) {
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

// Turns a recorded failure into the -1 that next_key and next_element hand to their loops.
int JsonScanner::step_failed(std::string_view message) {
  fail_peek(message);
  return -1;
}

// The comma has already been taken. In {"a":1,} the brace is the next byte, which gives a trailing
// comma at column 8.
int JsonScanner::key_after_comma_failed() {
  int c = peek_ws();
  return step_failed(c == '}' ? kTrailingComma : c < 0 ? kEofValue : kKeyMustBeString);
}

// The same unexpected byte means different things: before any member, as in {1, a key was due;
// after one, as in {"a":1 "b", a separator was.
int JsonScanner::key_step_failed(int c, bool first) {
  return step_failed(c < 0 ? kEofObject : first ? kKeyMustBeString : kExpectedObjectCommaOrEnd);
}

bool JsonScanner::colon_failed() { return fail_peek(peek_ws() < 0 ? kEofObject : kExpectedColon); }

// next_element calls this only for a closing bracket or the end of text; other bytes after a comma
// are left to the element reader.
int JsonScanner::element_after_comma_failed(int c) { return step_failed(c == ']' ? kTrailingComma : kEofValue); }

// A first element is never judged here unless the text ends, so "[," fails in the element reader
// with "expected value" when parse_any reads it.
int JsonScanner::element_step_failed(int c) { return step_failed(c < 0 ? kEofList : kExpectedListCommaOrEnd); }

// Takes the closing bracket but does not touch the nesting budget. A comma means either a trailing
// comma or surplus elements, told apart by the next byte.
bool JsonScanner::end_record_array() {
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

// With Build false, `out` is null and nothing is stored, but the same syntax checks run, so
// skipping rejects the same malformed text as building. On failure a built value may be left
// partly filled.
template <bool Build>
bool JsonScanner::parse_any(JsonValue* out) {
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
      // Copied, because the view may point into scratch_, which the next escaped string
      // overwrites.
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
          // Appends a null element and parses into it in place. The pointer stays good during the
          // nested call, which adds nothing to this array; the next append may move the elements.
          arr->emplace_back();
          return parse_any<true>(&arr->back());
        } else {
          return parse_any<false>(nullptr);
        }
      });
    }
    case '{': {
      JsonValue::object_t* obj = nullptr;
      if constexpr (Build) {
        *out = JsonValue::object();
        obj = out->get_ptr<JsonValue::object_t*>();
      }
      // The key may view scratch_, and reading the value can overwrite that, so the building
      // branch copies the key into the object before going on. Indexing finds an existing member,
      // so {"a":1,"a":2} leaves 2.
      return read_members([&](std::string_view key) {
        if constexpr (Build) {
          // Of a repeated key the later value wins.
          JsonValue& slot = (*obj)[std::string(key)];
          return object_colon() && parse_any<true>(&slot);
        } else {
          return object_colon() && parse_any<false>(nullptr);
        }
      });
    }
    default: break;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    Number n;
    if (!parse_number(n)) return false;
    if constexpr (Build) {
      // Keeps the number's kind in the stored value: 5 is unsigned, -5 signed, 5.0 floating.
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


bool JsonScanner::parse_value(JsonValue& out) { return parse_any<true>(&out); }

bool JsonScanner::skip_value() { return parse_any<false>(nullptr); }

// parse_value and skip_value stop right after their value, so a whole-text check needs this call
// afterwards: "1 2" fails here at column 3.
bool JsonScanner::expect_end() {
  if (peek_ws() >= 0) return fail_peek(kTrailingCharacters);
  return true;
}

}  // namespace orvex::state_json
