// The token level of the state file reader: whitespace, literals, strings,
// numbers, the nesting budget, the steps through arrays and objects, free
// JSON values, and the one failure message with its position. The record
// rules (state_json_reader) are built on it.
//
// Nesting is limited to kNestingBudget levels; a \u escape fails at its first
// byte that is no hex digit.
#pragma once

#include <string>
#include <string_view>

#include "state/model.hpp"
#include "state/type_names.hpp"

namespace orvex::state_json {

// Every array or object opened takes one level of the budget, the outermost
// included; the one that would take the last is refused, so at most
// kNestingBudget - 1 stand open at once.
inline constexpr int kNestingBudget = 128;

// Every step returns false on failure, after recording the one message with
// its position; nothing read before is kept.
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
//    literal, of an escape (a \u escape stops at its first byte that is not
//    a hex digit), control characters and encoding of a string (UTF-8 is
//    judged once the string is closed), and the record rules (see
//    state_json_reader). "{}" thus fails at column 2.
class JsonScanner {
 public:
  // `levels_open` arrays and objects stand open around the text already: the
  // text has that much less of the budget.
  explicit JsonScanner(std::string_view text, int levels_open = 0)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()),
        budget_(kNestingBudget - levels_open) {}

  // The message of the failure, "<message> at line L column C".
  std::string take_error();
  // Whether the failure was an array or object past the nesting budget.
  bool nesting_exceeded() const { return nesting_exceeded_; }

  // After the one value: only whitespace may follow.
  bool expect_end();

  // One free value (nesting budget, number kinds, object members in
  // ascending key order, of a repeated key the later value).
  bool parse_value(JsonValue& out);
  // One well-formed value, dropped.
  bool skip_value();

 protected:
  using Number = type_names::Number;

  // --- failures ------------------------------------------------------------
  bool fail_at(const char* at, std::string_view message);
  bool fail_here(std::string_view message) { return fail_at(p_, message); }
  bool fail_peek(std::string_view message) { return fail_at(p_ < end_ ? p_ + 1 : end_, message); }
  // Places the failure already recorded at `at` instead.
  void move_failure_to(const char* at) { error_at_ = at; }
  // No value can start at `next` (the byte peeked, or -1 at the end).
  bool fail_value_expected(int next);
  // An object that should end here goes on at `next` (or ends the text).
  bool fail_object_not_closed(int next);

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
  void take() { ++p_; }
  const char* position() const { return p_; }
  void seek(const char* at) { p_ = at; }

  bool enter();
  void leave() { ++budget_; }

  // The rest of null/true/false after its first byte.
  bool parse_ident(const char* rest);
  // At the opening quote. `out` views the text itself when the string holds
  // no escape, else a scratch buffer; it is valid until the next string.
  // Plain ASCII up to the closing quote is read here; anything else (escapes,
  // UTF-8, control characters, the end) by parse_string_rest.
  bool parse_string(std::string_view& out) {
    const char* seg = ++p_;
    while (p_ < end_) {
      auto c = static_cast<unsigned char>(*p_);
      if (c < 0x20 || c >= 0x80 || c == '\\') break;
      if (c == '"') {
        out = std::string_view(seg, static_cast<std::size_t>(p_ - seg));
        ++p_;
        return true;
      }
      ++p_;
    }
    return parse_string_rest(seg, out);
  }
  // At '-' or a digit.
  bool parse_number(Number& n);

  // A value of the wrong kind where `expected` was wanted: scalars are taken
  // first (their own syntax failures win), arrays and objects are not.
  bool invalid_type_here(std::string_view expected);

  bool object_colon() {
    if (peek_ws() == ':') {
      ++p_;
      return true;
    }
    return colon_failed();
  }

  // Object and array steps. next_key: 1 with the key parsed, 0 at the
  // closing brace (not taken), -1 on failure. next_element: 1 with the
  // element's first byte next, 0 at the closing bracket (not taken).
  // The usual steps are here; the failures are in the functions below.
  int next_key(bool& first, std::string_view& key) {
    int c = peek_ws();
    if (c == '}') return 0;
    if (c == ',' && !first) {
      ++p_;
      if (peek_ws() == '"') return parse_string(key) ? 1 : -1;
      return key_after_comma_failed();
    }
    if (c == '"' && first) {
      first = false;
      return parse_string(key) ? 1 : -1;
    }
    return key_step_failed(c, first);
  }
  int next_element(bool& first) {
    int c = peek_ws();
    if (c == ']') return 0;
    if (c == ',' && !first) {
      ++p_;
      c = peek_ws();
      if (c >= 0 && c != ']') return 1;
      return element_after_comma_failed(c);
    }
    if (first && c >= 0) {
      first = false;
      return 1;
    }
    return element_step_failed(c);
  }

  // After the last member of an array-form record.
  bool end_record_array();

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

 private:
  template <bool Build>
  bool parse_any(JsonValue* out);
  bool parse_string_rest(const char* seg, std::string_view& out);
  bool parse_escape();
  bool hex4(std::uint32_t& out);
  int step_failed(std::string_view message);
  bool colon_failed();
  // `c`: the byte peeked where the step failed, or -1 at the end.
  int key_after_comma_failed();
  int key_step_failed(int c, bool first);
  int element_after_comma_failed(int c);
  int element_step_failed(int c);

  const char* begin_;
  const char* p_;
  const char* end_;
  int budget_;
  bool nesting_exceeded_ = false;
  std::string scratch_;
  std::string error_;
  const char* error_at_ = nullptr;
};

}  // namespace orvex::state_json
