/*
 * Turns JSON text into the sign-in records and the records back into JSON. Reading takes two
 * steps: a SAX reader builds the value tree and notes repeated member names, then Members picks a
 * record's fields out of that tree by name or by position. Repeats are matched through JSON
 * pointers, so the reader and Members must build those pointers the same way. Members points into
 * the tree, so the ReadText has to outlive it. The first failure ends a read and is returned as
 * its error.
 */
#include "auth/auth_json.hpp"

#include <set>
#include <vector>

#include "auth/auth_tables.hpp"
#include "state/json_writer.hpp"
#include "state/record_writing.hpp"
#include "state/type_names.hpp"

namespace orvex {
namespace {

using namespace type_names;

// A JSON text read into a value, remembering which members of which object
// were named more than once (the value itself keeps the last). Objects are
// told apart by their JSON pointer.
struct ReadText {
  JsonValue value;
  std::set<std::string> repeated;  // "<pointer of the object>/<member>"
};

// Rebuilds the tree by hand because an ordinary parse would silently keep one of two equal
// members. A handler that returns false stops the parse.
class RepeatAwareReader final : public nlohmann::json_sax<JsonValue> {
 public:
  explicit RepeatAwareReader(ReadText& out) : out_(out) {}

  bool null() override { return put(JsonValue(nullptr)); }
  bool boolean(bool v) override { return put(JsonValue(v)); }
  bool number_integer(number_integer_t v) override { return put(JsonValue(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(JsonValue(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(JsonValue(v)); }
  bool string(string_t& v) override { return put(JsonValue(std::move(v))); }
  bool binary(binary_t& v) override { return put(JsonValue::binary(std::move(v))); }
  bool start_object(std::size_t) override { return open(JsonValue::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(JsonValue::array()); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    Open& top = stack_.back();
    // Checked before the new value is placed, while the tree still shows whether the name was
    // there. For {"user":{"sub":"a","sub":"b"}} the second "sub" records "/user/sub".
    if (top.value->contains(k)) out_.repeated.insert(top.pointer + "/" + escape(k));
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    std::string what = e.what();
    // The library starts its messages with a bracketed exception name; the text after the first "]
    // " is kept, or the whole message when there is none.
    auto end = what.find("] ");
    error = end == std::string::npos ? what : what.substr(end + 2);
    return false;
  }

  // Set by parse_error or by the depth check in open(); read_text reports it when the parse stops.
  std::string error;

 private:
  struct Open {
    // Points into the tree being built. It stays valid because only the innermost open container
    // grows, so a parent array cannot reallocate while one of its elements is open.
    JsonValue* value;
    std::string pointer;
  };

  // JSON pointer escaping: "a/b" becomes "a~1b". Without it, a top-level member named "user/sub"
  // would be confused with "sub" inside "user".
  static std::string escape(const std::string& key) {
    std::string out;
    for (char c : key) {
      if (c == '~') out += "~0";
      else if (c == '/') out += "~1";
      else out.push_back(c);
    }
    return out;
  }

  // Places a value where the reader stands; gives where it went.
  JsonValue* place(JsonValue v) {
    // With nothing open, the value is the root of the text.
    if (stack_.empty()) {
      out_.value = std::move(v);
      return &out_.value;
    }
    Open& top = stack_.back();
    if (top.value->is_array()) {
      top.value->push_back(std::move(v));
      return &top.value->back();
    }
    // Finds the earlier slot for a repeated name and overwrites it, so the last value wins; a new
    // name gets a fresh slot.
    JsonValue& slot = (*top.value)[key_];
    slot = std::move(v);
    return &slot;
  }
  bool put(JsonValue v) {
    place(std::move(v));
    return true;
  }
  // The pointer is built only for objects and arrays, whose number the depth
  // bound keeps small, so a deep text costs no more than a flat one.
  bool open(JsonValue v) {
    // Tested before the push, so exactly kMaxAuthJsonDepth nested containers pass and one more
    // fails.
    if (stack_.size() >= kMaxAuthJsonDepth) {
      error = "nested deeper than " + std::to_string(kMaxAuthJsonDepth) + " levels";
      return false;
    }
    std::string pointer;
    if (!stack_.empty()) {
      const Open& top = stack_.back();
      // Has to come before place(): the array's size is still the index the new element will get,
      // so the third element ends in "/2".
      pointer = top.pointer + "/" + (top.value->is_array() ? std::to_string(top.value->size()) : escape(key_));
    }
    JsonValue* where = place(std::move(v));
    stack_.push_back({where, std::move(pointer)});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  ReadText& out_;
  std::vector<Open> stack_;
  // One key for all levels is enough: a value directly follows its key, and open() uses the key
  // before any nested key can replace it.
  std::string key_;
};

Result<ReadText> read_text(std::string_view text) {
  // Refused before parsing, so an oversized text costs no tree.
  if (text.size() > kMaxAuthTextBytes) return fail("longer than 1 MiB");
  ReadText read;
  RepeatAwareReader reader(read);
  if (!JsonValue::sax_parse(text, &reader)) return fail(reader.error);
  return read;
}

// One record's members, by name from an object or by position from an array.
class Members {
 public:
  // `fields` in member order; `type_text` names the record in failures.
  static Result<Members> of(const ReadText& read, const JsonValue& v, const std::string& pointer,
                            std::initializer_list<std::string_view> fields, std::string_view type_text) {
    Members m;
    m.fields_.assign(fields.begin(), fields.end());
    if (v.is_object()) {
      for (auto f : m.fields_) {
        // Only the listed fields are checked, so unknown members, repeated or not, are ignored. A
        // repeated field fails even if both values are equal.
        if (read.repeated.count(pointer + "/" + std::string(f))) return fail(duplicate_field(f));
        auto it = v.find(std::string(f));
        // A null pointer marks an absent member, which differs from a member present with the
        // value null.
        m.values_.push_back(it == v.end() ? nullptr : &*it);
        m.pointers_.push_back(pointer + "/" + std::string(f));
      }
      return m;
    }
    if (v.is_array()) {
      // The array form must match in length exactly: for a token response ["abc", null] gives an
      // access token and no refresh token, while ["abc"] fails, although the second field is
      // optional by name.
      if (v.size() != m.fields_.size())
        return fail(invalid_length(v.size(), std::string(type_text) + " with " + std::to_string(m.fields_.size()) +
                                                 " elements"));
      for (std::size_t i = 0; i < v.size(); ++i) {
        m.values_.push_back(&v[i]);
        m.pointers_.push_back(pointer + "/" + std::to_string(i));
      }
      return m;
    }
    return fail(invalid_type(describe_value(v), type_text));
  }

  const JsonValue* value(std::size_t i) const { return values_[i]; }
  const std::string& pointer(std::size_t i) const { return pointers_[i]; }

  Result<std::string> required_string(std::size_t i) const {
    // Absent and null fail differently here: absent is a missing field, null is a wrong type.
    if (!values_[i]) return fail(missing_field(fields_[i]));
    if (!values_[i]->is_string()) return fail(invalid_type(describe_value(*values_[i]), expect_string));
    return values_[i]->get<std::string>();
  }
  Result<std::optional<std::string>> optional_string(std::size_t i) const {
    // Absent and null both give no value; any other non-string is an error and is not skipped.
    if (!values_[i] || values_[i]->is_null()) return std::optional<std::string>();
    if (!values_[i]->is_string()) return fail(invalid_type(describe_value(*values_[i]), expect_string));
    return std::optional<std::string>(values_[i]->get<std::string>());
  }

 private:
  std::vector<std::string_view> fields_;
  std::vector<const JsonValue*> values_;
  std::vector<std::string> pointers_;
};

// The pointer says where the user sits in the whole text, so that repeats recorded by the reader
// are found: "" at the root, "/user" or "/0" inside a stored sign-in.
Result<AuthUser> read_user(const ReadText& read, const JsonValue& v, const std::string& pointer) {
  auto m = Members::of(read, v, pointer, {"sub", "email", "name", "preferred_username"}, "struct AuthUser");
  if (!m) return std::move(m).error();
  AuthUser user;
  auto sub = m->required_string(0);
  if (!sub) return std::move(sub).error();
  user.sub = std::move(*sub);
  // The numbers are positions in the field list above; reordering that list without changing them
  // would swap the members.
  for (auto [i, slot] : {std::pair{1u, &user.email}, std::pair{2u, &user.name}, std::pair{3u, &user.preferred_username}}) {
    auto value = m->optional_string(i);
    if (!value) return std::move(value).error();
    *slot = std::move(*value);
  }
  return user;
}

}  // namespace

Result<AuthUser> auth_user_from_json_text(std::string_view text) {
  auto read = read_text(text);
  if (!read) return std::move(read).error();
  return read_user(*read, read->value, "");
}

Result<StoredAuth> stored_auth_from_json_text(std::string_view text) {
  auto read = read_text(text);
  if (!read) return std::move(read).error();
  auto m = Members::of(*read, read->value, "", {"user", "refresh_token"}, "struct StoredAuth");
  if (!m) return std::move(m).error();
  // Tested first because value(0) is dereferenced below. A user that is present but null passes
  // here and fails in read_user as a wrong type.
  if (!m->value(0)) return fail(missing_field("user"));
  auto user = read_user(*read, *m->value(0), m->pointer(0));
  if (!user) return std::move(user).error();
  auto token = m->required_string(1);
  if (!token) return std::move(token).error();
  return StoredAuth{std::move(*user), std::move(*token)};
}

// The refresh token may be missing, whereas a stored sign-in must have one.
Result<TokenResponse> token_response_from_json_text(std::string_view text) {
  auto read = read_text(text);
  if (!read) return std::move(read).error();
  auto m = Members::of(*read, read->value, "", {"access_token", "refresh_token"}, "struct TokenResponse");
  if (!m) return std::move(m).error();
  auto access = m->required_string(0);
  if (!access) return std::move(access).error();
  auto refresh = m->optional_string(1);
  if (!refresh) return std::move(refresh).error();
  return TokenResponse{std::move(*access), std::move(*refresh)};
}

// Writes the token exactly as given; save_stored_auth passes a record whose token is already
// protected.
std::string stored_auth_json(const StoredAuth& stored) {
  std::string out;
  json::Writer<json::Layout::pretty> w(out);
  schema::write_value(w, stored);
  return out;
}

std::string auth_status_json(const AuthStatus& status) { return schema::compact_record_json(status); }

}  // namespace orvex
