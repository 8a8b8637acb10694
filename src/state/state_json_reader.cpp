#include "state/state_json_reader.hpp"

#include <fmt/format.h>

#include <limits>
#include <new>
#include <vector>

#include "base/log.hpp"
#include "state/held_record_read.hpp"
#include "state/json_scanner.hpp"
#include "state/json_text.hpp"
#include "state/record_writers.hpp"
#include "state/record_tables.hpp"

namespace orvex {
namespace state_json {
namespace {

using namespace type_names;
using schema::bit;
using schema::FilterKindForm;

// The record rules over the scanner. Where a record rule fails:
//  - a value of the wrong kind or range: just after that value (or just
//    before a wrong-kind array or object, which is not taken);
//  - a missing member or a too-short array: just after the closing brace or
//    bracket;
//  - a duplicate member: just after the repeated key and the blank space
//    that follows it;
//  - an array-form record with too many elements: at the first one too many.
// A filter kind is the exception: its members are read only once the whole
// kind value has been read, so each failure among them (wrong kind or range,
// repeated, missing, too few or too many elements) is placed where the reader
// stands after it has tried to close the record that holds the kind: past
// the blank space after the kind value and, when that record's closing brace
// (or bracket, in its array form) comes next, past that too. So a failing
// `kind` that is its filter's last member is placed after the filter's own
// brace; one that another member follows, after the kind value's. Its tag is
// judged where it stands.
class RecordReader : private JsonScanner {
 public:
  using JsonScanner::JsonScanner;

  Result<AppState> run() {
    AppState state;
    if (!read(state, {}) || !expect_end()) return fail(take_error());
    return state;
  }

  Result<JsonValue> run_value() {
    JsonValue value;
    if (!parse_value(value) || !expect_end()) return fail(take_error());
    return value;
  }

  Result<void> check_value() {
    if (skip_value() && expect_end()) return success();
    if (nesting_exceeded())
      return fail(fmt::format("The source config is nested deeper than the state file can hold (at most {} levels)",
                              kNestingBudget - 1 - kLevelsAroundConfig));
    return fail(fmt::format("The source config cannot be stored in the state file: {}", take_error()));
  }

 private:
  // --- member kinds --------------------------------------------------------
  // `key` names the member being read (for the warning of an f32 beyond range).

  bool read(std::string& out, std::string_view) {
    if (peek_ws() != '"') return invalid_type_here(expect_string);
    std::string_view s;
    if (!parse_string(s)) return false;
    out.assign(s);
    return true;
  }

  bool read(std::optional<std::string>& out, std::string_view key) {
    if (peek_ws() == 'n') {
      take();
      if (!parse_ident("ull")) return false;
      out.reset();
      return true;
    }
    return read(out.emplace(), key);
  }

  bool read(bool& out, std::string_view) {
    int c = peek_ws();
    if (c == 't' || c == 'f') {
      take();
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

  bool read(std::uint8_t& out, std::string_view) { return read_unsigned(out, expect_u8); }
  bool read(std::uint32_t& out, std::string_view) { return read_unsigned(out, expect_u32); }
  bool read(std::uint64_t& out, std::string_view) { return read_unsigned(out, expect_u64); }

  bool read(std::int32_t& out, std::string_view) {
    Number n;
    if (!read_number(n, expect_i32)) return false;
    auto r = i32_from_number(n);
    if (!r) return fail_here(r.message());
    out = *r;
    return true;
  }

  // The state file's rule: a number beyond the 32-bit range is read as the
  // largest finite value of its sign, so that what is read can be written
  // and read again.
  bool read(float& out, std::string_view key) {
    Number n;
    if (!read_number(n, expect_f32)) return false;
    out = *f32_from_number(n, F32Range::saturate);
    if (!f32_in_range(n))
      log::warn(log::kProgramLogTarget, "State member `{}` holds {}, beyond the 32-bit float range; it is read as {}",
                key, json_text::format_f64(n.d), json_text::format_f32(out));
    return true;
  }

  bool read(JsonValue& out, std::string_view) { return parse_value(out); }

  template <class T>
  bool read(std::vector<T>& out, std::string_view key) {
    if (peek_ws() != '[') return invalid_type_here(expect_sequence);
    return read_elements([&] {
      out.emplace_back();
      return read(out.back(), key);
    });
  }

  // A plain enumeration: a name string, or an object whose one member is a
  // name with null.
  template <schema::NamedEnum E>
  bool read(E& out, std::string_view) {
    int c = peek_ws();
    if (c == '"') return read_enum_name(out);
    if (c != '{') return fail_value_expected(c);
    if (!enter()) return false;
    take();
    if (peek_ws() != '"') return invalid_type_here(expect_variant_identifier);
    if (!read_enum_name(out) || !object_colon()) return false;
    if (peek_ws() != 'n') return invalid_type_here(expect_unit);
    take();
    if (!parse_ident("ull")) return false;
    leave();
    c = peek_ws();
    if (c == '}') {
      take();
      return true;
    }
    return fail_object_not_closed(c);
  }

  template <class E>
  bool read_enum_name(E& out) {
    constexpr const auto& names = schema::EnumNames<E>::value;
    std::string_view s;
    if (!parse_string(s)) return false;
    auto i = index_of_name(names, s);
    if (!i) return fail_here(unknown_variant(s, names));
    out = static_cast<E>(*i);
    return true;
  }

  // --- records -------------------------------------------------------------

  template <schema::TabledRecord R>
  bool read(R& out, std::string_view) {
    constexpr const auto& table = schema::table_of<R>;
    auto read_member = [&](std::size_t i) {
      return table.visit(i, [&](const auto& m) { return read(out.*m.ptr, m.key); });
    };
    int c = peek_ws();
    if (c == '{') {
      std::uint32_t seen = 0;
      bool ok = read_members([&](std::string_view key) {
        int i = table.index_of(key);
        if (i < 0) return object_colon() && skip_value();
        auto idx = static_cast<std::size_t>(i);
        if (seen & bit(idx)) {
          peek_ws();
          return fail_here(duplicate_field(table.keys[idx]));
        }
        if (!object_colon()) return false;
        record_closer_ = '}';
        if (!read_member(idx)) return false;
        seen |= bit(idx);
        return true;
      });
      if (!ok) return false;
      int missing = schema::settle_absent_from_object(table, seen, out);
      if (missing >= 0) return fail_here(missing_field(table.keys[static_cast<std::size_t>(missing)]));
      return true;
    }
    if (c == '[') {
      if (!enter()) return false;
      take();
      bool first = true;
      for (std::size_t i = 0; i < table.size; ++i) {
        int r = next_element(first);
        if (r < 0) return false;
        if (r == 0) {
          take();
          int missing = schema::settle_absent_from_array(table, i, out);
          if (missing >= 0)
            return fail_here(invalid_length(static_cast<std::size_t>(missing), table.length_text()));
          leave();
          return true;
        }
        record_closer_ = ']';
        if (!read_member(i)) return false;
      }
      if (!end_record_array()) return false;
      leave();
      return true;
    }
    return invalid_type_here(table.type_text);
  }

  // --- FilterKind ----------------------------------------------------------
  // Its tag may stand anywhere in the object form, so the whole kind value is
  // read first: the tag is judged where it stands, the other members are
  // held as places in the text. After the value they are read as the
  // variant's members, and reading goes on after the value; a failure among
  // them is placed as the comment at the top says.

  struct HeldMember {
    std::string key;
    const char* value;  // the value's first byte
  };

  // How the held-record rules (held_record_read.hpp) read a held member: by
  // going back to its place in the text.
  struct HeldInText {
    using Status = bool;
    RecordReader& reader;

    static bool ok() { return true; }
    static bool failed(bool status) { return !status; }
    static std::string_view key_of(const HeldMember& m) { return m.key; }
    static const char* value_of(const HeldMember& m) { return m.value; }
    static const char* value_of(const char* element) { return element; }
    template <class T>
    bool read(const char* at, T& out, std::string_view key) {
      reader.seek(at);
      return reader.read(out, key);
    }
    bool failure(const std::string& message) { return reader.fail_here(message); }
  };

  bool read_filter_tag(std::size_t& variant) {
    if (peek_ws() != '"') return invalid_type_here(expect_variant_identifier);
    std::string_view s;
    if (!parse_string(s)) return false;
    auto i = index_of_name(FilterKindForm::tags, s);
    if (!i) return fail_here(unknown_variant(s, FilterKindForm::tags));
    variant = *i;
    return true;
  }

  // Reads the held members as variant `variant` by `read_held(kind, ops)`;
  // `closer` closes the record that holds the kind. Reading goes on after
  // the kind value.
  template <class ReadHeld>
  bool read_variant(std::size_t variant, char closer, FilterKind& out, ReadHeld&& read_held) {
    const char* end = position();  // just after the kind value
    HeldInText ops{*this};
    bool ok = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((variant == I ? (ok = read_alternative<std::variant_alternative_t<I, FilterKind>>(out, read_held, ops), true)
                           : false) ||
             ...);
    }(std::make_index_sequence<FilterKindForm::variants>{});
    if (!ok) {
      seek(end);
      if (peek_ws() == closer) take();
      move_failure_to(position());
    }
    seek(end);
    return ok;
  }

  template <class V, class ReadHeld>
  static bool read_alternative(FilterKind& out, ReadHeld& read_held, HeldInText& ops) {
    V kind;
    if (!read_held(kind, ops)) return false;
    out = std::move(kind);
    return true;
  }

  bool read(FilterKind& out, std::string_view) {
    const char closer = record_closer_;
    int c = peek_ws();
    std::size_t variant = 0;
    bool tagged = false;
    if (c == '{') {
      std::vector<HeldMember> held;
      bool ok = read_members([&](std::string_view key) {
        if (key == FilterKindForm::tag_key) {
          if (tagged) {
            peek_ws();
            return fail_here(duplicate_field(FilterKindForm::tag_key));
          }
          if (!object_colon() || !read_filter_tag(variant)) return false;
          tagged = true;
          return true;
        }
        held.push_back({std::string(key), nullptr});
        if (!object_colon()) return false;
        peek_ws();
        held.back().value = position();
        return skip_value();
      });
      if (!ok) return false;
      if (!tagged) return fail_here(missing_field(FilterKindForm::tag_key));
      return read_variant(variant, closer, out, [&](auto& kind, HeldInText& ops) {
        return schema::read_held_object(kind, held, ops);
      });
    }
    if (c == '[') {
      // The first element is the tag, the others the variant's members.
      std::vector<const char*> elements;
      bool ok = read_elements([&] {
        if (!tagged) {
          tagged = true;
          return read_filter_tag(variant);
        }
        peek_ws();
        elements.push_back(position());
        return skip_value();
      });
      if (!ok) return false;
      if (!tagged) return fail_here(missing_field(FilterKindForm::tag_key));
      return read_variant(variant, closer, out, [&](auto& kind, HeldInText& ops) {
        return schema::read_held_array(kind, elements, ops);
      });
    }
    return invalid_type_here(FilterKindForm::type_text);
  }

  // The closing byte of the record whose member is being read: '}' in the
  // object form, ']' in the array form (set just before each member).
  char record_closer_ = '}';
};

}  // namespace

Result<AppState> read_app_state(std::string_view text) {
  try {
    return RecordReader(text).run();
  } catch (const std::bad_alloc&) {
    return fail("out of memory while reading the state");
  }
}

Result<JsonValue> read_json_value(std::string_view text) {
  try {
    return RecordReader(text).run_value();
  } catch (const std::bad_alloc&) {
    return fail("out of memory while reading the state");
  }
}

Result<void> check_storable_config(const JsonValue& config) {
  try {
    std::string text;
    json::Writer<json::Layout::compact> writer(text);
    write_json(writer, config);
    return RecordReader(text, kLevelsAroundConfig).check_value();
  } catch (const std::bad_alloc&) {
    return fail("out of memory while checking the source config");
  }
}

}  // namespace state_json

Result<AppState> AppState::from_json_text(std::string_view text) { return state_json::read_app_state(text); }

}  // namespace orvex
