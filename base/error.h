// One error type for the host, the window code and the store: a message plus an
// optional cause, so that wrapping keeps the original error reachable.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace qs {

// What a caller may decide by, instead of reading the message.
enum class ErrorKind {
  other,
  damaged,   // a file holds no readable data of its format
  busy,      // a lock was not had in time
  tooLarge,  // a size over a limit
  missing,   // a file or library the operation needs is not there
};

class Error {
 public:
  Error() = default;  // no error

  static Error make(std::string message) { return make(ErrorKind::other, std::move(message)); }

  static Error make(ErrorKind kind, std::string message) {
    Error e;
    e.impl_ = std::make_shared<Impl>(Impl{std::move(message), kind, nullptr});
    return e;
  }

  // "%w": the new message is `prefix` followed by the cause's message; the cause stays reachable.
  static Error wrap(std::string prefix, const Error& cause) {
    Error e;
    e.impl_ = std::make_shared<Impl>(Impl{std::move(prefix) + cause.message(), ErrorKind::other, cause.impl_});
    return e;
  }

  explicit operator bool() const { return impl_ != nullptr; }

  const std::string& message() const {
    static const std::string none;
    return impl_ ? impl_->message : none;
  }

  // The wrapped error, or an empty Error.
  Error cause() const {
    Error e;
    if (impl_) e.impl_ = impl_->cause;
    return e;
  }

  // The first kind other than `other` along the chain of causes; `other` for no error.
  ErrorKind kind() const {
    for (auto p = impl_; p; p = p->cause)
      if (p->kind != ErrorKind::other) return p->kind;
    return ErrorKind::other;
  }

  // True when `other` is this error or one of its causes (identity, not text).
  bool is(const Error& other) const {
    for (auto p = impl_; p; p = p->cause)
      if (p == other.impl_) return true;
    return false;
  }

 private:
  struct Impl {
    std::string message;
    ErrorKind kind = ErrorKind::other;
    std::shared_ptr<const Impl> cause;
  };
  std::shared_ptr<const Impl> impl_;
};

template <class T>
struct Result {
  T value{};
  Error err;

  Result() = default;
  Result(T v) : value(std::move(v)) {}    // NOLINT: implicit by design
  Result(Error e) : err(std::move(e)) {}  // NOLINT
  explicit operator bool() const { return !err; }
};

}  // namespace qs
