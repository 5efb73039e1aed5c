// Points in time with nanosecond resolution that remember their UTC offset,
// so a time read from a file is written back unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace nimbo::platform {

class Time {
 public:
  // The zero time: 0001-01-01T00:00:00Z.
  Time();
  // Current time in the process's local time zone (offset from localtime_r).
  static Time Now();
  static Time FromUnix(int64_t sec, int32_t nsec, int32_t offset_sec = 0);
  static Time FromUnixMilli(int64_t ms);

  bool IsZero() const;
  int64_t Unix() const { return sec_; }
  int64_t UnixMilli() const;
  int64_t UnixNano() const;
  int32_t Nanosecond() const { return nsec_; }
  int32_t OffsetSeconds() const { return offset_; }
  Time In(int32_t offset_sec) const;  // same instant, other offset
  Time UTC() const { return In(0); }
  Time Add(std::chrono::nanoseconds d) const;
  std::chrono::nanoseconds Sub(const Time& other) const;

  // RFC 3339 with up to nine fraction digits, trailing zeros trimmed, "Z"
  // for a zero offset: "2026-12-16T06:56:14.5+01:00".
  std::string FormatRFC3339Nano() const;
  // RFC 3339 without fraction: "2026-12-16T06:56:14Z".
  std::string FormatRFC3339() const;
  // strftime-like layout on the time's own wall clock (for display).
  std::string Format(const char* strftime_layout) const;

  // Accepts RFC 3339 with optional fraction of any length (up to 9 digits
  // kept), "Z"/"z" or ±hh:mm. Error: parsing time "x" as RFC 3339: ...
  static Result<Time> ParseRFC3339(std::string_view text);

  // Instant comparisons (the offset does not matter).
  friend bool operator==(const Time& a, const Time& b) {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_;
  }
  // clang-tidy takes the 0 that an ordering is compared with for a null
  // pointer.
  // NOLINTBEGIN(modernize-use-nullptr)
  friend auto operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }
  // NOLINTEND(modernize-use-nullptr)

 private:
  int64_t sec_;     // seconds since the Unix epoch (UTC)
  int32_t nsec_;    // 0..999999999
  int32_t offset_;  // seconds east of UTC
};

}  // namespace nimbo::platform
