// Errors as values. Every fallible function returns a Status or a Result<T>;
// only the entry turns an error into the process's end (exitOnError).
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace jcr {

class Error {
 public:
  // An error that is nothing but a system error number, as a failed call reports it.
  // Its message is the system's description of the number.
  static Error fromErrno(int errnum) { return Error(std::strerror(errnum), errnum, true); }
  // An error that consists of a text alone.
  static Error text(std::string message) { return Error(std::move(message), 0, false); }
  // A text with the system's description of errnum appended: "<context>: <description>".
  static Error withErrno(std::string_view context, int errnum) {
    std::string m(context);
    m += ": ";
    m += std::strerror(errnum);
    return Error(std::move(m), errnum, false);
  }

  const std::string& message() const { return message_; }
  // The system error number behind the error, 0 when there is none.
  int errnum() const { return errnum_; }
  // True when the error is the bare system error number (fromErrno).
  bool isErrno() const { return bareErrno_; }

 private:
  Error(std::string message, int errnum, bool bare)
      : message_(std::move(message)), errnum_(errnum), bareErrno_(bare) {}
  std::string message_;
  int errnum_;
  bool bareErrno_;
};

// Success, or an error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error e) : error_(std::move(e)) {}  // NOLINT: implicit on purpose
  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

// A value, or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}      // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }
  Status status() const { return ok() ? Status() : Status(error()); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace jcr
