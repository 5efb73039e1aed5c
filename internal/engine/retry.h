// When and how long to wait before trying a failed model call again.
//
// The model clients report failures as error values whose text keeps the
// service's error word or HTTP status code; the decision is taken from that
// text alone. A failure that says the request does not fit the model's
// context is never retried, whatever else it says.
//
//   std::string why = IsRetryableError(err);   // "" means: do not retry
//   if (!why.empty() && attempt < 10) {
//     auto delay = ComputeRetryDelay(++attempt);
//     if (!SleepWithAbort(delay, ctx)) return ctx.Err();
//   }
//
// Everything here is pure or blocks only the calling thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/http.h"
#include "internal/platform/time.h"

namespace nimbo::engine {

// The retry messages: the content of the "retry" event and of the session's
// "retry" status.
inline constexpr std::string_view kRetryRateLimited = "Rate Limited";
inline constexpr std::string_view kRetryOverloaded = "Provider is overloaded";
inline constexpr std::string_view kRetryServerError = "Server error - retrying";
inline constexpr std::string_view kRetryConnection = "Connection error";

// The retry message for a failure, or empty when it is not to be retried
// (no error, a context overflow, or no retry word or code in its text).
std::string IsRetryableError(const Error& err);
std::string IsRetryableError(const std::optional<Error>& err);

// True when the text, lower-cased, holds one of the phrases by which the
// services say that a request is too large for the model's context.
bool isContextOverflow(std::string_view text);

// The wait before retry number `attempt` (1 for the first). Without headers:
// 2 s doubling per attempt, at most 30 s. With response headers, a
// "Retry-After-Ms" number, else a "Retry-After" number of seconds or HTTP
// date (the time from `now` until then, when in the future), else 2 s
// doubling without the cap. The doubling stops growing at an attempt far
// beyond any real use, so no attempt number overflows the result.
std::chrono::nanoseconds ComputeRetryDelay(int attempt, const platform::Headers* headers = nullptr);
std::chrono::nanoseconds ComputeRetryDelay(int attempt, const platform::Headers* headers,
                                           const platform::Time& now);

// The wait before retry number `attempt` of `failure`: the back-off, or
// longer when the failed reply asked for longer ("Retry-After-Ms", else
// "Retry-After" seconds or date, kept on the error's chain), never beyond
// the back-off's ceiling of 30 s.
std::chrono::nanoseconds RetryDelayFor(int attempt, const Error& failure,
                                       const platform::Time& now);

// An HTTP date in any of its three forms ("Sun, 06 Nov 1994 08:49:37 GMT",
// "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"), in UTC.
std::optional<platform::Time> ParseHTTPDate(std::string_view text);

// Longest wait SleepWithAbort takes: 2^31-1 milliseconds.
inline constexpr std::chrono::milliseconds kMaxSleepDelay{2147483647};

// Blocks until `delay` (capped at kMaxSleepDelay) has passed, then succeeds,
// or until `abort` is cancelled, then fails with "aborted". A delay of zero
// or less returns at once.
nimbo::Status SleepWithAbort(std::chrono::nanoseconds delay, const Context& abort);

}  // namespace nimbo::engine
