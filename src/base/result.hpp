// Errors as values: a Result<T> holds either a T or an Error carrying one
// message, and a kind where a caller must tell failures apart.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace orvex {

// What a caller may have to tell apart about a failure, so that no caller
// reads the message to decide. Most errors are `other`; a kind is given only
// where some caller acts on it.
enum class ErrorKind : std::uint8_t {
  other,
  // The input was refused by a rule before anything was tried (an address
  // that may not be opened, say): nothing happened.
  refused,
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::other;
};

// Builds an Error; `return fail("...")` converts into any Result<T>.
inline Error fail(std::string message, ErrorKind kind = ErrorKind::other) { return Error{std::move(message), kind}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }
  const std::string& message() const { return error().message; }
  ErrorKind kind() const { return error().kind; }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), ok_(false) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const { return error_; }
  const std::string& message() const { return error_.message; }
  ErrorKind kind() const { return error_.kind; }

 private:
  Error error_;
  bool ok_ = true;
};

inline Result<void> success() { return {}; }

}  // namespace orvex
