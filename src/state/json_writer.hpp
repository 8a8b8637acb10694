// The studio's JSON writer: appends one value to a text in a single pass, in
// one of two layouts.
//
// compact: no whitespace at all (command replies).
// pretty:  two-space indent, one member or element per line, ": " after keys,
//          "{}" and "[]" for empty containers, no line break at the end
//          (the state file).
//
// Numbers and strings use the shared text forms of json_text: floats as the
// shortest decimal that reads back the same, strings with the studio's escapes.
#pragma once

#include <charconv>
#include <cstring>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "state/json_text.hpp"

namespace orvex::json {

enum class Layout { compact, pretty };

template <Layout L>
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  std::string& text() { return out_; }

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  // A member key of the open object. `name` is written as it stands: it must
  // be one of the studio's own keys, which need no escaping.
  void key(std::string_view name) {
    // Separator, line break, indent and key go out in one append: this is the
    // writer's hottest path.
    char buf[256];
    std::size_t width = L == Layout::pretty ? static_cast<std::size_t>(depth_) * 2 : 0;
    if (width + name.size() + 8 > sizeof buf) {
      next_item();
      out_.push_back('"');
      out_.append(name);
      out_.append(L == Layout::pretty ? "\": " : "\":");
    } else {
      char* p = buf;
      if (!empty_) *p++ = ',';
      if constexpr (L == Layout::pretty) {
        *p++ = '\n';
        std::memset(p, ' ', width);
        p += width;
      }
      *p++ = '"';
      std::memcpy(p, name.data(), name.size());
      p += name.size();
      *p++ = '"';
      *p++ = ':';
      if constexpr (L == Layout::pretty) *p++ = ' ';
      out_.append(buf, static_cast<std::size_t>(p - buf));
      empty_ = false;
    }
    after_key_ = true;
  }

  // A member key that may need escaping (keys of free-form JSON).
  void escaped_key(std::string_view name) {
    next_item();
    json_text::append_string(out_, name);
    out_.append(L == Layout::pretty ? ": " : ":");
    after_key_ = true;
  }

  void null() {
    before_value();
    out_.append("null");
  }
  void boolean(bool value) {
    before_value();
    out_.append(value ? "true" : "false");
  }
  void unsigned_int(std::uint64_t value) {
    before_value();
    append_integer(value);
  }
  void signed_int(std::int64_t value) {
    before_value();
    append_integer(value);
  }
  void f32(float value) {
    before_value();
    json_text::append_f32(out_, value);
  }
  void f64(double value) {
    before_value();
    json_text::append_f64(out_, value);
  }
  void string(std::string_view value) {
    before_value();
    json_text::append_string(out_, value);
  }
  void optional_string(const std::optional<std::string>& value) {
    if (value)
      string(*value);
    else
      null();
  }
  // One whole value already written as compact JSON by another writer.
  void compact_value(std::string_view json) {
    static_assert(L == Layout::compact, "a compact value would break the pretty layout's indentation");
    before_value();
    out_.append(json);
  }

 private:
  void open(char bracket) {
    before_value();
    out_.push_back(bracket);
    ++depth_;
    empty_ = true;
  }

  void close(char bracket) {
    --depth_;
    if constexpr (L == Layout::pretty) {
      if (!empty_) newline();
    }
    out_.push_back(bracket);
    empty_ = false;  // the enclosing container now holds this value
  }

  // Separator and line break ahead of a member or an array element.
  void next_item() {
    if (!empty_) out_.push_back(',');
    empty_ = false;
    if constexpr (L == Layout::pretty) newline();
  }

  // A value directly after its key needs nothing; an array element (any value
  // below the top level that has no key) needs the separator.
  void before_value() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (depth_ > 0) next_item();
  }

  void newline() {
    static constexpr std::string_view spaces =
        "                                                                ";
    out_.push_back('\n');
    std::size_t width = static_cast<std::size_t>(depth_) * 2;
    while (width > spaces.size()) {
      out_.append(spaces);
      width -= spaces.size();
    }
    out_.append(spaces.substr(0, width));
  }

  template <class Int>
  void append_integer(Int value) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, static_cast<std::size_t>(res.ptr - buf));
  }

  std::string& out_;
  int depth_ = 0;
  bool empty_ = true;  // the innermost open container has no item yet
  bool after_key_ = false;
};

using CompactWriter = Writer<Layout::compact>;
using PrettyWriter = Writer<Layout::pretty>;

}  // namespace orvex::json
