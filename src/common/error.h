// Errors are values: an Error carries a code that programs branch on and the message text
// that users and logs read, or nothing on success. Result<T> is a value or an Error. Neither
// throws; library exceptions stop at the unit that calls the library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace ciconfig {

class Error {
 public:
  // What went wrong, for the code that reacts to it. The text says the same for people and
  // may be reworded; the code may not.
  enum class Code : uint8_t {
    kOk,
    // A failure that no caller tells apart from others.
    kFailed,
    // A symbolic link of the work tree whose target lies outside it or in its .git directory.
    kOutsideWorkTree,
    // A file or directory of the work tree that cannot be read for a reason of its own: a
    // dangling link, a link loop, not a regular file, larger than a workflow may be, no
    // permission, an I/O error. Not a shortage of the process (descriptors, memory).
    kUnreadable,
    // A request body beyond the server's limit; what was read of it is all there is.
    kBodyTooLarge,
    // A JSON text without a value (empty, or white space only).
    kNoValue,
    // A JSON text that ends inside its value.
    kTruncated,
    // Why a request's signature was refused. No signature fields at all:
    kMissingSignature,
    // Signature fields, components or parameters that cannot be read or used:
    kMalformedSignature,
    // A signature that leaves out a component the service requires:
    kUncoveredComponents,
    // A signature made too long ago, too far ahead, or past its expiry:
    kTimeWindow,
    // A signature that the key does not verify:
    kBadSignature,
    // A Content-Digest that is absent, unreadable, or not the body's:
    kDigestMismatch,
    // An HTTP reply that began but could not be read to its end.
    kReplyCutShort,

    // The repository mirror's own lock. Another process of this program held the clone of the
    // data directory for longer than a pull waits: a pull may succeed once it is done.
    kDataDirInUse,
    // Why a pull failed, for the refresh to count and report (PullFailure in
    // workflows/refresh.h); a pull error without one of these is of no kind in particular.
    // The remote cannot be reached, or it stopped answering within the time limits:
    kPullUnreachable,
    // The remote refused the credentials, or its identity (host key, certificate) could not
    // be verified:
    kPullAuthentication,
    // The remote's history does not descend from the clone's (rewritten upstream):
    kPullNonFastForward,
    // The clone or the file system under it: a missing or damaged clone, local edits, a
    // write that failed (a full disk, no permission):
    kPullLocal,
  };

  // Success.
  Error() = default;
  // A failure with its message text.
  explicit Error(std::string message) : Error(Code::kFailed, std::move(message)) {}
  Error(Code code, std::string message) : code_(code), message_(std::move(message)) {}

  // True when this is a failure.
  bool failed() const { return code_ != Code::kOk; }
  bool ok() const { return !failed(); }
  explicit operator bool() const { return failed(); }

  Code code() const { return code_; }
  bool IsOutsideWorkTree() const { return code_ == Code::kOutsideWorkTree; }
  bool IsUnreadable() const { return code_ == Code::kUnreadable; }
  bool IsBodyTooLarge() const { return code_ == Code::kBodyTooLarge; }
  bool IsDataDirInUse() const { return code_ == Code::kDataDirInUse; }

  // The message text; empty on success.
  const std::string& message() const { return message_; }

  // The same error behind a fixed prefix ("failed to pull repository: " + text).
  Error WithPrefix(std::string_view prefix) const {
    return Error(code_, std::string(prefix) + message_);
  }

 private:
  Code code_ = Code::kOk;
  std::string message_;
};

// "open /x: no such file or directory": the operation, the path and the system's
// description of `err` (an errno value), in lower case like every other message.
Error SystemError(std::string_view operation, std::string_view path, int err);

template <typename T>
class Result {
 public:
  Result(T value) : state_(std::move(value)) {}      // NOLINT: implicit by design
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
