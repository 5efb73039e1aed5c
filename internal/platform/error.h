// Error values and Result<T>.
//
// Failures travel as values: a Result<T> holds either the value or an Error.
// An Error carries its own message and, optionally, the error it wraps, so
// that the rendered text reads "step that failed: cause" and callers can still
// find the original failure (a cancellation, a missing file) in the chain.
//
//   Result<Session> s = store.Get(id);
//   if (!s) return FailWrap("failed to add user message", s.error());
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Only fmt's front: the formatting itself is compiled once (fmt.cc). A file
// that formats its own types (fmt::formatter) or uses fmt::join includes
// <fmt/format.h> or <fmt/ranges.h> itself.
#include <fmt/core.h>

namespace nimbo {

// Coarse categories that callers test for anywhere in a wrapped chain.
enum class ErrorCode {
  kUnknown = 0,
  kCanceled,          // "context canceled"
  kDeadlineExceeded,  // "context deadline exceeded"
  kNotFound,          // a missing file, session, message, ...
  kTimeout,           // a transport or process time-out
  kPermissionDenied,  // refused by the agent's permission rules
  kBusy,              // held by another process (a session's turn)
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorCode code = ErrorCode::kUnknown)
      : message_(std::move(message)), code_(code) {}

  // The whole text: this error's message followed by ": " and the cause's text.
  std::string What() const;
  // This error's own message, without the cause.
  const std::string& Message() const { return message_; }
  ErrorCode Code() const { return code_; }
  const Error* Cause() const { return cause_.get(); }

  // True when this error or any error it wraps carries `code`.
  bool Is(ErrorCode code) const;

  // A failed reply's advice on when to ask again: its "Retry-After" and
  // "Retry-After-Ms" headers (name, value), as the service sent them. The
  // retry rule reads them from anywhere in the chain; null when no error
  // of the chain carries any.
  using RetryHeaders = std::vector<std::pair<std::string, std::string>>;
  const RetryHeaders* RetryAdvice() const;
  // This error with `headers` as its retry advice (none kept when empty).
  Error WithRetryAdvice(RetryHeaders headers) &&;

  static Error Wrap(std::string message, Error cause);

 private:
  std::string message_;
  ErrorCode code_ = ErrorCode::kUnknown;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const RetryHeaders> retry_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline Error Wrap(std::string_view message, Error cause) {
  return Error::Wrap(std::string(message), std::move(cause));
}

// Errorf("session not found: %s") style construction with fmt syntax.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// The one spelling of a failed Result: `return Fail(r.error());`,
// `return Failf("no session {}", id);`, `return FailWrap("reading x", e);`.
// std::unexpected is left for error types other than Error.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message, ErrorCode code = ErrorCode::kUnknown) {
  return std::unexpected(Error(std::move(message), code));
}
template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}
inline std::unexpected<Error> FailWrap(std::string_view message, Error cause) {
  return std::unexpected(Wrap(message, std::move(cause)));
}

inline Status Ok() { return {}; }

}  // namespace nimbo
