// Errors are values: an Error carries the message text that users and logs read, or
// nothing on success. Result<T> is a value or an Error. Neither throws; library exceptions
// stop at the unit that calls the library.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace ciconfig {

class Error {
 public:
  // Success.
  Error() = default;
  // A failure with its message text.
  explicit Error(std::string message) : message_(std::move(message)) {}

  // True when this is a failure.
  bool failed() const { return message_.has_value(); }
  bool ok() const { return !failed(); }
  explicit operator bool() const { return failed(); }

  // The message text; empty on success.
  const std::string& message() const {
    static const std::string kEmpty;
    return message_ ? *message_ : kEmpty;
  }

  // The same error behind a fixed prefix ("failed to pull repository: " + text).
  Error WithPrefix(std::string_view prefix) const {
    return Error(std::string(prefix) + message());
  }

 private:
  std::optional<std::string> message_;
};

template <typename T>
class Result {
 public:
  Result(T value) : state_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : state_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return std::holds_alternative<T>(state_); }
  const T& value() const& { return std::get<T>(state_); }
  T& value() & { return std::get<T>(state_); }
  T&& value() && { return std::get<T>(std::move(state_)); }
  const Error& error() const {
    static const Error kNone;
    return ok() ? kNone : std::get<Error>(state_);
  }

 private:
  std::variant<T, Error> state_;
};

}  // namespace ciconfig
