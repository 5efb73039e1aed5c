/*
 * Checks the retry rules against worked numbers: the message for each error text, overflow phrases
 * in any case, the back-off with and without reply headers, the HTTP date forms and the abortable
 * sleep. Most tests loop over a table and stream each input into its failure message, so a failing
 * row names itself.
 */
#include "internal/engine/retry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <thread>
#include <vector>

namespace nimbo::engine {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(IsRetryableErrorTest, Table) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Check order decides rows: "status 429: Too Many Requests" matches only the code 429, since the
  // rate words need an underscore or "rate limit"; "503: Service Unavailable" is overloaded, since
  // words are tried before codes.
  std::vector<Case> cases = {
      {"API error (status 429): Too Many Requests", "Server error - retrying"},
      {"rate_limit_error: Number of request tokens has exceeded your rate limit", "Rate Limited"},
      {"TOO_MANY_REQUESTS", "Rate Limited"},
      {"Rate Limit reached", "Rate Limited"},
      {"API error (status 503): Service Unavailable", "Provider is overloaded"},
      {"overloaded_error: Overloaded", "Provider is overloaded"},
      {"RESOURCE_EXHAUSTED: quota", "Provider is overloaded"},
      {"bad gateway 502", "Server error - retrying"},
      {"status 529", "Server error - retrying"},
      {"dial tcp 127.0.0.1:1: connect: connection refused", "Connection error"},
      {"read: Connection Reset by peer", "Connection error"},
      {"i/o TIMEOUT", "Connection error"},
      {"stream receive error: stream ended before the reply was complete", "Connection error"},
      {"context deadline exceeded", ""},
      {"invalid_request_error: bad field", ""},
      // Overflows are never retried, whatever else they hold.
      {"API error (status 429): your prompt exceeds the context window", ""},
      {"rate_limit: max_tokens too large", ""},
      {"Context_Length_Exceeded", ""},
      {"prompt is too long: 210000 tokens", ""},
      {"the input exceeds the model's maximum", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsRetryableError(Error(c.text)), c.want) << c.text;
  }
  // An absent error gives the empty message.
  EXPECT_EQ(IsRetryableError(std::optional<Error>()), "");
  // The whole wrapped text counts.
  EXPECT_EQ(IsRetryableError(Wrap("stream failed", Error("overloaded"))), "Provider is overloaded");
}

TEST(IsContextOverflowTest, EveryPhraseInAnyCase) {
  for (const char* phrase :
       {"context_length_exceeded", "max_tokens", "token limit", "context window", "too many tokens",
        "maximum context length", "content_too_large", "prompt is too long", "request too large",
        "input is too long", "exceeds the model's maximum"}) {
    std::string upper;
    for (const char* p = phrase; *p; ++p) upper += static_cast<char>(std::toupper(*p));
    // Upper-cased and set inside other text, each phrase still matches: the text is lower-cased,
    // then searched for substrings.
    EXPECT_TRUE(isContextOverflow(std::string("error: ") + upper + "!")) << phrase;
  }
  EXPECT_FALSE(isContextOverflow("too many requests"));
}

TEST(ComputeRetryDelayTest, WithoutHeadersDoublesUpToThirtySeconds) {
  // Attempt 5 would be 32 s and attempt 6 64 s; both are cut to 30 s.
  std::vector<seconds> want = {2s, 4s, 8s, 16s, 30s, 30s};
  for (int n = 1; n <= 6; ++n) EXPECT_EQ(ComputeRetryDelay(n), want[n - 1]) << n;
  EXPECT_EQ(ComputeRetryDelay(INT_MAX), 30s);
  // Attempt 0 gives exponent -1 and so a factor of 0; INT_MIN clamps to the same -1, the
  // subtraction done in 64 bits.
  EXPECT_EQ(ComputeRetryDelay(0), 0s);
  EXPECT_EQ(ComputeRetryDelay(INT_MIN), 0s);
}

TEST(ComputeRetryDelayTest, HeaderForms) {
  // One fixed instant, so the dated rows, 20 s later, give exactly 20 s.
  const platform::Time now =
      platform::Time::FromUnix(784111777, 0);  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    platform::Headers headers;
    int attempt;
    nanoseconds want;
  };
  // Traced: "250.9" ms is cut to 250 ms; "-5" stays negative; a header name matches in any case;
  // an unusable "Retry-After-Ms" falls through to "Retry-After"; year 94 reads as 1994; a past
  // date, "later" or "inf" fall to the uncapped back-off, 2 s × 32 = 64 s at attempt 6.
  std::vector<Case> cases = {
      {{{"Retry-After-Ms", "250"}}, 1, 250ms},
      {{{"retry-after-ms", "250.9"}}, 1, 250ms},
      {{{"Retry-After-Ms", "-5"}}, 1, -5ms},
      {{{"Retry-After", "2.5"}}, 1, 2500ms},
      {{{"RETRY-AFTER", "7"}}, 1, 7s},
      {{{"Retry-After-Ms", "soon"}, {"Retry-After", "3"}}, 1, 3s},
      {{{"Retry-After-Ms", ""}, {"Retry-After", "3"}}, 1, 3s},
      // The three HTTP date forms, 20 seconds after `now`.
      {{{"Retry-After", "Sun, 06 Nov 1994 08:49:57 GMT"}}, 1, 20s},
      {{{"Retry-After", "Sunday, 06-Nov-94 08:49:57 GMT"}}, 1, 20s},
      {{{"Retry-After", "Sun Nov  6 08:49:57 1994"}}, 1, 20s},
      // A date in the past, garbage, or nothing: 2 s doubling, no cap.
      {{{"Retry-After", "Sat, 05 Nov 1994 08:49:37 GMT"}}, 6, 64s},
      {{{"Retry-After", "later"}}, 6, 64s},
      {{{"Retry-After", "inf"}}, 2, 4s},
      {{}, 10, 1024s},
      // No attempt count overflows.
      {{}, INT_MAX, seconds(2) * (int64_t{1} << 32)},
  };
  for (const Case& c : cases) {
    std::string desc =
        c.headers.empty() ? "(none)" : c.headers.back().first + ": " + c.headers.back().second;
    EXPECT_EQ(ComputeRetryDelay(c.attempt, &c.headers, now), c.want) << desc;
  }
  // A huge number is held at about 291 years, never wrapped around (which
  // would retry at once); negative ones stay negative.
  const auto kYears250 = std::chrono::hours(24 * 365 * 250);
  for (const char* name : {"Retry-After", "Retry-After-Ms"}) {
    // As "Retry-After-Ms", "9.3e12" is 9.3e18 ns, just past 2^63 (about 9.22e18), and is held at
    // 9.2e18; as "Retry-After", "1e306" times 1000 becomes infinite and is held the same way.
    for (const char* value : {"1e300", "-1e300", "1e20", "9.3e15", "9.3e12", "1e306"}) {
      platform::Headers h = {{name, value}};
      const nanoseconds d = ComputeRetryDelay(1, &h, now);
      const bool negative = value[0] == '-';
      if (negative) {
        EXPECT_LT(d, -kYears250) << name << ": " << value;
      } else {
        EXPECT_GT(d, kYears250) << name << ": " << value;
      }
    }
  }
}

TEST(ParseHTTPDateTest, RejectsMalformedDates) {
  // Rejected: no text, "UTC" for "GMT", 31 February, an unknown day name, a one-digit day in the
  // comma form, a single space before a one-digit asctime day, and hour 25.
  for (const char* bad : {"", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 31 Feb 1994 08:49:37 GMT",
                          "Xyz, 06 Nov 1994 08:49:37 GMT", "Sun, 6 Nov 1994 08:49:37 GMT",
                          "Sun Nov 6 08:49:37 1994", "Sun, 06 Nov 1994 25:49:37 GMT"}) {
    EXPECT_FALSE(ParseHTTPDate(bad).has_value()) << bad;
  }
  auto t = ParseHTTPDate("Thursday, 01-Jan-70 00:00:01 GMT");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Unix(), 1);
  // 10957 days from 1970 to 2000, times 86400 s, is 946684800.
  t = ParseHTTPDate("Sat, 01 Jan 2000 00:00:00 GMT");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Unix(), 946684800);
}

TEST(SleepWithAbortTest, WaitsOrEndsAtTheSignal) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(SleepWithAbort(20ms, Context::Background()));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  EXPECT_TRUE(SleepWithAbort(-1s, Context::Background()));
  EXPECT_TRUE(SleepWithAbort(0s, Context::Background()));

  // Already fired: no wait at all, even for a delay past the cap.
  auto [fired, cancel] = Context::WithCancel(Context::Background());
  cancel();
  start = std::chrono::steady_clock::now();
  // Done() is checked first, so the 100-year delay is never capped or waited on.
  auto st = SleepWithAbort(std::chrono::hours(24 * 365 * 100), fired);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "aborted");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);

  // Fired by another thread while waiting a capped, very long delay.
  auto [ctx, cancel2] = Context::WithCancel(Context::Background());
  std::thread firer([c = cancel2] {
    std::this_thread::sleep_for(30ms);
    c();
  });
  start = std::chrono::steady_clock::now();
  // The maximum delay is cut to 2^31-1 ms, about 24.8 days, and the wait ends when the other
  // thread cancels after about 30 ms.
  st = SleepWithAbort(nanoseconds::max(), ctx);
  auto waited = std::chrono::steady_clock::now() - start;
  // Joined before the assertions, since a failed ASSERT returns at once and a still-joinable
  // thread would end the program when destroyed.
  firer.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "aborted");
  EXPECT_LT(waited, 2s);
}

}  // namespace
}  // namespace nimbo::engine
