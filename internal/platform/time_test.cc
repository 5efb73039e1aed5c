#include "internal/platform/time.h"

#include <ctime>

#include <gtest/gtest.h>

namespace nimbo::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

Time MustParse(std::string_view text) {
  auto r = Time::ParseRFC3339(text);
  EXPECT_TRUE(r) << text << ": " << r.error().What();
  return r ? *r : Time();
}

TEST(TimeTest, ZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Unix(), -62135596800);
  EXPECT_EQ(zero.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.FormatRFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(MustParse("0001-01-01T00:00:00Z").IsZero());
  // The same instant written with an offset is still the zero time.
  EXPECT_TRUE(MustParse("0001-01-01T01:00:00+01:00").IsZero());
  EXPECT_FALSE(Time::FromUnix(0, 0).IsZero());
  EXPECT_FALSE(zero.Add(nanoseconds(1)).IsZero());
}

TEST(TimeTest, RoundTripsExactly) {
  const char* cases[] = {
      "2026-12-16T06:56:14.5+01:00",    "2026-12-16T06:56:14.123456789-05:30",
      "2026-12-16T06:56:14.000000001Z", "2024-02-29T23:59:59Z",
      "1970-01-01T00:00:00Z",           "1969-12-31T23:59:59.999999999Z",
      "2000-03-01T00:00:00.25+14:00",   "1900-02-28T12:00:00-12:00",
      "0001-01-01T00:00:00Z",           "9999-12-31T23:59:59.999999999+23:59",
  };
  for (const char* text : cases) {
    Time t = MustParse(text);
    EXPECT_EQ(t.FormatRFC3339Nano(), text);
    // Writing and reading again keeps instant and offset.
    Time again = MustParse(t.FormatRFC3339Nano());
    EXPECT_EQ(again, t) << text;
    EXPECT_EQ(again.OffsetSeconds(), t.OffsetSeconds()) << text;
  }
}

TEST(TimeTest, NormalisesEquivalentForms) {
  struct Case {
    const char* in;
    const char* nano;
    const char* plain;
  };
  const Case cases[] = {
      {"2026-12-16T06:56:14.500Z", "2026-12-16T06:56:14.5Z", "2026-12-16T06:56:14Z"},
      {"2026-12-16T06:56:14.000Z", "2026-12-16T06:56:14Z", "2026-12-16T06:56:14Z"},
      {"2026-12-16t06:56:14z", "2026-12-16T06:56:14Z", "2026-12-16T06:56:14Z"},
      {"2026-12-16T06:56:14+00:00", "2026-12-16T06:56:14Z", "2026-12-16T06:56:14Z"},
      {"2026-12-16T06:56:14-00:00", "2026-12-16T06:56:14Z", "2026-12-16T06:56:14Z"},
      // Digits below a nanosecond are dropped, not rounded.
      {"2026-12-16T06:56:14.1234567899+02:00", "2026-12-16T06:56:14.123456789+02:00",
       "2026-12-16T06:56:14+02:00"},
  };
  for (const auto& c : cases) {
    Time t = MustParse(c.in);
    EXPECT_EQ(t.FormatRFC3339Nano(), c.nano) << c.in;
    EXPECT_EQ(t.FormatRFC3339(), c.plain) << c.in;
  }
}

TEST(TimeTest, OffsetChangesTextNotInstant) {
  Time a = MustParse("2026-12-16T06:56:14+01:00");
  Time b = MustParse("2026-12-16T05:56:14Z");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.Unix(), b.Unix());
  EXPECT_EQ(a.OffsetSeconds(), 3600);
  EXPECT_EQ(MustParse("2009-02-13T23:31:30Z").Unix(), 1234567890);
  EXPECT_EQ(b.In(-9000).FormatRFC3339(), "2026-12-16T03:26:14-02:30");
  EXPECT_EQ(a.UTC().FormatRFC3339(), "2026-12-16T05:56:14Z");
  EXPECT_LT(MustParse("2026-12-16T06:56:14.1+01:00"), b.Add(milliseconds(101)));
  EXPECT_GT(MustParse("2026-12-16T06:56:14.1+01:00"), b);
  // An offset with seconds (old local mean time) cannot be written in RFC
  // 3339; the text is made with whole minutes so it names the same instant.
  Time lmt = Time::FromUnix(0, 0, 3600 + 28);
  EXPECT_EQ(lmt.FormatRFC3339(), "1970-01-01T01:00:00+01:00");
  EXPECT_EQ(MustParse(lmt.FormatRFC3339()), lmt);
}

TEST(TimeTest, RejectsMalformedText) {
  struct Case {
    const char* in;
    const char* why;
  };
  const Case cases[] = {
      {"", R"(cannot parse "" as "2006")"},
      {"yesterday", R"(cannot parse "yesterday" as "2006")"},
      {"2026-1-01T00:00:00Z", R"(cannot parse "1-01T00:00:00Z" as "01")"},
      {"2026-01-01 00:00:00Z", R"(cannot parse " 00:00:00Z" as "T")"},
      {"2026-01-01T00:00:00", R"(cannot parse "" as "Z07:00")"},
      {"2026-01-01T00:00:00.Z", R"(cannot parse ".Z" as ".000")"},
      {"2026-01-01T00:00:00+0100", R"(cannot parse "+0100" as "Z07:00")"},
      {"2026-01-01T00:00:00+01", R"(cannot parse "+01" as "Z07:00")"},
      {"2026-01-01T00:00:00Zjunk", R"(extra text: "junk")"},
      {"2026-13-01T00:00:00Z", "month out of range"},
      {"2026-00-01T00:00:00Z", "month out of range"},
      {"2026-02-29T00:00:00Z", "day out of range"},
      {"2026-04-31T00:00:00Z", "day out of range"},
      {"2026-01-00T00:00:00Z", "day out of range"},
      {"2026-01-01T24:00:00Z", "hour out of range"},
      {"2026-01-01T00:60:00Z", "minute out of range"},
      {"2026-01-01T00:00:60Z", "second out of range"},
      {"2026-01-01T00:00:00+24:00", "time zone offset out of range"},
      {"2026-01-01T00:00:00+01:60", "time zone offset out of range"},
  };
  for (const auto& c : cases) {
    auto r = Time::ParseRFC3339(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().What(), std::string("parsing time \"") + c.in + "\" as RFC 3339: " + c.why);
  }
  EXPECT_TRUE(Time::ParseRFC3339("2000-02-29T00:00:00Z"));   // leap year
  EXPECT_FALSE(Time::ParseRFC3339("1900-02-29T00:00:00Z"));  // not one
}

TEST(TimeTest, UnixConversionsNormaliseNanoseconds) {
  Time t = Time::FromUnix(10, -1);
  EXPECT_EQ(t.Unix(), 9);
  EXPECT_EQ(t.Nanosecond(), 999999999);
  t = Time::FromUnix(10, 1500000000);
  EXPECT_EQ(t.Unix(), 11);
  EXPECT_EQ(t.Nanosecond(), 500000000);

  Time m = Time::FromUnixMilli(-1);
  EXPECT_EQ(m.Unix(), -1);
  EXPECT_EQ(m.Nanosecond(), 999000000);
  EXPECT_EQ(m.UnixMilli(), -1);
  EXPECT_EQ(m.FormatRFC3339Nano(), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(Time::FromUnixMilli(1734332174123).UnixMilli(), 1734332174123);
  EXPECT_EQ(Time::FromUnix(1, 5).UnixNano(), 1000000005);
}

TEST(TimeTest, AddAndSub) {
  Time t = MustParse("2026-12-31T23:59:59.75+01:00");
  Time later = t.Add(milliseconds(500));
  EXPECT_EQ(later.FormatRFC3339Nano(), "2027-01-01T00:00:00.25+01:00");
  EXPECT_EQ(later.Sub(t), milliseconds(500));
  EXPECT_EQ(t.Sub(later), milliseconds(-500));
  EXPECT_EQ(later.Add(-milliseconds(500)), t);
  EXPECT_EQ(t.Add(-seconds(86400) * 365).FormatRFC3339Nano(), "2025-12-31T23:59:59.75+01:00");
  // Far apart instants saturate instead of overflowing.
  EXPECT_EQ(MustParse("9999-01-01T00:00:00Z").Sub(Time()), nanoseconds::max());
}

TEST(TimeTest, NowUsesLocalOffset) {
  // time() reads the kernel's coarse clock, which can trail the precise one
  // by a tick across a second boundary; compare against the precise clock.
  auto seconds = [] {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
  };
  time_t before = seconds();
  Time now = Time::Now();
  time_t after = seconds();
  EXPECT_GE(now.Unix(), before);
  EXPECT_LE(now.Unix(), after);
  tm local{};
  time_t secs = static_cast<time_t>(now.Unix());
  localtime_r(&secs, &local);
  EXPECT_EQ(now.OffsetSeconds(), local.tm_gmtoff);
  EXPECT_EQ(MustParse(now.FormatRFC3339Nano()), now);
}

TEST(TimeTest, FormatUsesOwnWallClock) {
  Time t = MustParse("2026-12-16T06:56:14.5+05:30");
  EXPECT_EQ(t.Format("%Y-%m-%d %H:%M:%S %z"), "2026-12-16 06:56:14 +0530");
  EXPECT_EQ(t.Format("%a %b %e %j"), "Wed Dec 16 350");
  EXPECT_EQ(t.UTC().Format("%H:%M %Z"), "01:26 UTC");
  EXPECT_EQ(Time().Format("%m-%d %a"), "01-01 Mon");  // year 1 was a Monday
  EXPECT_EQ(t.Format(""), "");
  std::string wide(500, 'x');
  EXPECT_EQ(t.Format((wide + "%Y").c_str()), wide + "2026");
}

}  // namespace
}  // namespace nimbo::platform
