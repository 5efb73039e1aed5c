#include "internal/engine/retry.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "internal/platform/strings.h"
#include "internal/provider/provider.h"

namespace nimbo::engine {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr std::array<std::string_view, 11> kOverflowPhrases = {
    "context_length_exceeded",
    "max_tokens",
    "token limit",
    "context window",
    "too many tokens",
    "maximum context length",
    "content_too_large",
    "prompt is too long",
    "request too large",
    "input is too long",
    "exceeds the model's maximum",
};

bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

// 2 s times 2^(attempt-1), the power cut to a whole number first (so 0
// below the first attempt). The exponent stops at 32 (about 272 years),
// which the nanosecond count still holds. A shift, not std::pow: pow alone
// made the executable load libm at every start.
nanoseconds Backoff(int attempt) {
  const int64_t exponent = std::clamp<int64_t>(int64_t{attempt} - 1, -1, 32);
  const int64_t factor = exponent < 0 ? 0 : int64_t{1} << exponent;
  return std::chrono::seconds(2) * factor;
}

// A decimal number (optional sign, digits, fraction, exponent) and nothing
// else; infinities and NaN are not numbers here.
std::optional<double> ParseDecimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Milliseconds with the fraction cut off, clamped as nanoseconds (the unit
// the delay is kept in) to about 291 years either way, below the 2^63 that
// the count holds; a bound in milliseconds would still overflow when
// converted. Any double, infinities included, stays in range.
nanoseconds WholeMillis(double ms) {
  constexpr double kLimit = 9.2e18;
  const double ns = std::clamp(std::trunc(ms) * 1e6, -kLimit, kLimit);
  return nanoseconds(static_cast<int64_t>(ns));
}

// ---- HTTP dates --------------------------------------------------------------

class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}

  bool Literal(std::string_view lit) {
    if (s_.substr(0, lit.size()) != lit) return false;
    s_.remove_prefix(lit.size());
    return true;
  }
  // Exactly `n` digits.
  bool Digits(size_t n, int& out) {
    if (s_.size() < n) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (s_[i] < '0' || s_[i] > '9') return false;
      v = v * 10 + (s_[i] - '0');
    }
    s_.remove_prefix(n);
    out = v;
    return true;
  }
  // One of `names`; its index.
  template <size_t N>
  bool OneOf(const std::array<std::string_view, N>& names, int& out) {
    for (size_t i = 0; i < N; ++i) {
      if (Literal(names[i])) {
        out = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  bool AtEnd() const { return s_.empty(); }

 private:
  std::string_view s_;
};

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed",
                                                        "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool Clock(Cursor& c, int& h, int& m, int& s) {
  return c.Digits(2, h) && c.Literal(":") && c.Digits(2, m) && c.Literal(":") && c.Digits(2, s);
}

std::optional<platform::Time> MakeTime(int y, int mon, int d, int h, int m, int s) {
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mon + 1)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || m > 59 || s > 60) return std::nullopt;
  const int64_t days = sys_days(ymd).time_since_epoch().count();
  return platform::Time::FromUnix(days * 86400 + h * 3600 + m * 60 + s, 0);
}

}  // namespace

bool isContextOverflow(std::string_view text) {
  const std::string lower = platform::ToLower(text);
  return std::any_of(kOverflowPhrases.begin(), kOverflowPhrases.end(),
                     [&](std::string_view p) { return lower.find(p) != std::string::npos; });
}

std::string IsRetryableError(const Error& err) {
  const std::string text = err.What();
  if (isContextOverflow(text)) return "";
  const std::string lower = platform::ToLower(text);
  if (ContainsAny(lower, {"too_many_requests", "rate_limit", "rate limit"})) {
    return std::string(kRetryRateLimited);
  }
  if (ContainsAny(lower, {"overloaded", "exhausted", "unavailable"})) {
    return std::string(kRetryOverloaded);
  }
  if (ContainsAny(text, {"429", "502", "503", "529"})) return std::string(kRetryServerError);
  // A stream cut before its end marker is a dropped connection too.
  if (ContainsAny(lower, {"connection refused", "connection reset", "timeout",
                          provider::kStreamIncomplete})) {
    return std::string(kRetryConnection);
  }
  return "";
}

std::string IsRetryableError(const std::optional<Error>& err) {
  return err ? IsRetryableError(*err) : std::string();
}

std::optional<platform::Time> ParseHTTPDate(std::string_view text) {
  int wd = 0, d = 0, mon = 0, y = 0, h = 0, m = 0, s = 0;
  {  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
    Cursor c(text);
    if (c.OneOf(kShortDays, wd) && c.Literal(", ") && c.Digits(2, d) && c.Literal(" ") &&
        c.OneOf(kMonths, mon) && c.Literal(" ") && c.Digits(4, y) && c.Literal(" ") &&
        Clock(c, h, m, s) && c.Literal(" GMT") && c.AtEnd()) {
      return MakeTime(y, mon, d, h, m, s);
    }
  }
  {  // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
    Cursor c(text);
    if (c.OneOf(kLongDays, wd) && c.Literal(", ") && c.Digits(2, d) && c.Literal("-") &&
        c.OneOf(kMonths, mon) && c.Literal("-") && c.Digits(2, y) && c.Literal(" ") &&
        Clock(c, h, m, s) && c.Literal(" GMT") && c.AtEnd()) {
      y += y < 69 ? 2000 : 1900;
      return MakeTime(y, mon, d, h, m, s);
    }
  }
  {  // asctime: Sun Nov  6 08:49:37 1994 (day padded with a space)
    Cursor c(text);
    if (c.OneOf(kShortDays, wd) && c.Literal(" ") && c.OneOf(kMonths, mon) && c.Literal(" ") &&
        ((c.Literal(" ") && c.Digits(1, d)) || c.Digits(2, d)) && c.Literal(" ") &&
        Clock(c, h, m, s) && c.Literal(" ") && c.Digits(4, y) && c.AtEnd()) {
      return MakeTime(y, mon, d, h, m, s);
    }
  }
  return std::nullopt;
}

std::chrono::nanoseconds ComputeRetryDelay(int attempt, const platform::Headers* headers) {
  return ComputeRetryDelay(attempt, headers, platform::Time::Now());
}

std::chrono::nanoseconds ComputeRetryDelay(int attempt, const platform::Headers* headers,
                                           const platform::Time& now) {
  if (headers == nullptr) return std::min<nanoseconds>(Backoff(attempt), std::chrono::seconds(30));
  if (std::string ms = platform::HeaderValue(*headers, "Retry-After-Ms"); !ms.empty()) {
    if (auto v = ParseDecimal(ms)) return WholeMillis(*v);
  }
  if (std::string after = platform::HeaderValue(*headers, "Retry-After"); !after.empty()) {
    if (auto v = ParseDecimal(after)) return WholeMillis(*v * 1000);
    if (auto when = ParseHTTPDate(after)) {
      nanoseconds until = when->Sub(now);
      if (until > nanoseconds::zero()) return until;
    }
  }
  return Backoff(attempt);
}

std::chrono::nanoseconds RetryDelayFor(int attempt, const Error& failure,
                                       const platform::Time& now) {
  const nanoseconds backoff = ComputeRetryDelay(attempt, nullptr, now);
  const Error::RetryHeaders* advice = failure.RetryAdvice();
  if (advice == nullptr) return backoff;
  const platform::Headers headers(advice->begin(), advice->end());
  // Without a usable header the rule with headers gives its own back-off,
  // which is no word of the service's.
  const bool said = !platform::HeaderValue(headers, "Retry-After-Ms").empty() ||
                    !platform::HeaderValue(headers, "Retry-After").empty();
  if (!said) return backoff;
  const nanoseconds asked = ComputeRetryDelay(attempt, &headers, now);
  return std::clamp<nanoseconds>(asked, backoff, std::chrono::seconds(30));
}

nimbo::Status SleepWithAbort(std::chrono::nanoseconds delay, const Context& abort) {
  if (abort.Done()) return Fail("aborted");
  if (delay <= nanoseconds::zero()) return Ok();
  delay = std::min<nanoseconds>(delay, kMaxSleepDelay);
  if (abort.WaitFor(delay)) return Fail("aborted");
  return Ok();
}

}  // namespace nimbo::engine
