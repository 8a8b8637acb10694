/*
 * Reads a request in two passes: a scan by callbacks checks depth and repeated names and keeps the
 * top-level scalars, and only a text that passes it is parsed into a value. The call is then taken
 * from that value, with a repeat noted inside the arguments turned into its refusal.
 */
#include "app/shell/request_reader.hpp"

#include <fmt/format.h>

#include <optional>
#include <unordered_set>
#include <vector>

#include "app/shell/refusal_texts.hpp"

namespace orvex {
namespace {

// Counts the nesting while nlohmann's parser scans the text (it scans without
// recursion), keeps the top-level scalar members and remembers the first
// member named twice in one object; stops past the depth bound.
class Scan {
 public:
  explicit Scan(JsonValue& heads) : heads_(heads) {}

  bool too_deep = false;
  std::optional<std::string> repeated;  // outside "args"
  std::optional<ReadRequest::RepeatedArg> repeated_arg;

  bool null() { return scalar(nullptr); }
  bool boolean(bool v) { return scalar(v); }
  bool number_integer(JsonValue::number_integer_t v) { return scalar(v); }
  bool number_unsigned(JsonValue::number_unsigned_t v) { return scalar(v); }
  bool number_float(JsonValue::number_float_t v, const std::string&) { return scalar(v); }
  bool string(std::string& v) { return scalar(v); }
  bool binary(JsonValue::binary_t&) { return scalar(nullptr); }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    // Depth counts the open containers. In {"args":{"target":{"label":1,"label":2}}} "args" is met
    // at depth 1, "target" becomes the argument at depth 2, and the second "label" at depth 3 is
    // noted as target and label.
    if (depth_ == 1) {
      key_ = k;
      in_args_ = top_is_object_ && k == "args";
    } else if (depth_ == 2 && in_args_ && opened_.size() == 2 && opened_[1].object) {
      arg_ = k;
    }
    // This follows the update of the argument name, so an argument key that is itself repeated is
    // noted under its own name.
    if (!opened_.back().keys.insert(k).second) note_repeat(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  struct Opened {
    bool object;
    std::unordered_set<std::string> keys;  // of an object, the members named so far
  };

  void note_repeat(const std::string& k) {
    // A second top-level "args" arrives at depth 1 and so counts as outside the arguments. In both
    // cases the first repeat is the one kept.
    if (depth_ >= 2 && in_args_) {
      if (!repeated_arg && !repeated) repeated_arg = ReadRequest::RepeatedArg{arg_, k};
    } else if (!repeated) {
      repeated = k;
    }
  }
  template <class V>
  bool scalar(V&& v) {
    // Opening a container drops the key, so a scalar inside an array or inner object is not taken
    // for a top-level member.
    if (depth_ == 1 && top_is_object_ && key_) heads_[*key_] = JsonValue(std::forward<V>(v));
    key_.reset();
    return true;
  }
  bool open(bool object) {
    if (depth_ == 0) top_is_object_ = object;
    key_.reset();
    // Level 512 still opens and level 513 does not; returning false makes the parser stop there.
    if (++depth_ > kMaxRequestDepth) {
      too_deep = true;
      return false;
    }
    opened_.push_back(Opened{object, {}});
    return true;
  }
  bool close() {
    --depth_;
    opened_.pop_back();
    key_.reset();
    return true;
  }
  JsonValue& heads_;
  std::size_t depth_ = 0;
  bool top_is_object_ = false;
  std::optional<std::string> key_;
  std::vector<Opened> opened_;
  bool in_args_ = false;  // inside the value of the top-level "args"
  std::string arg_;       // the member of "args" being read
};

}  // namespace

ReadRequest read_request(std::string_view text) {
  ReadRequest read;
  Scan scan(read.heads);
  // The last argument asks for strict reading: anything but blanks after the value fails the scan.
  bool scanned = JsonValue::sax_parse(text.begin(), text.end(), &scan, nlohmann::detail::input_format_t::json, true);
  // The NUL test comes first, so it decides the message even when the scan failed too. The value
  // stays discarded in each refused case, while the scalars read so far remain in the heads.
  if (text.find('\0') != std::string_view::npos) {
    read.error = "a NUL byte in the text";
  } else if (scan.too_deep) {
    read.error = fmt::format("nested deeper than {} levels", kMaxRequestDepth);
  } else if (!scanned) {
    read.error = "not a JSON value";
  } else if (scan.repeated) {
    read.error = fmt::format("repeated key `{}`", *scan.repeated);
  } else {
    read.repeated_arg = std::move(scan.repeated_arg);
    // With exceptions turned off, a failed parse shows as a discarded value.
    read.value = JsonValue::parse(text, nullptr, false);
    if (read.value.is_discarded()) read.error = "not a JSON value";
  }
  return read;
}

}  // namespace orvex

namespace orvex {

std::string repeated_arg_text(std::string_view command, const ReadRequest::RepeatedArg& repeated) {
  return invalid_args_text(command, repeated.arg, fmt::format("repeated key `{}`", repeated.member));
}

Result<CommandCall> take_command_call(ReadRequest& read, std::string_view name_key) {
  JsonValue& request = read.value;
  if (!request.is_object()) return fail("not a JSON object");
  auto name = request.find(name_key);
  if (name == request.end() || !name->is_string()) return fail(fmt::format("\"{}\" must be a string", name_key));
  CommandCall call;
  call.name = name->get<std::string>();
  // The arguments are moved, not copied, so a second call on the same request would not find them;
  // their type is not checked here.
  if (auto args = request.find("args"); args != request.end()) call.args = std::move(*args);
  if (read.repeated_arg) call.refusal = repeated_arg_text(call.name, *read.repeated_arg);
  return call;
}

}  // namespace orvex
