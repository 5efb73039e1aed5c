/*
 * Implements Time as seconds since the Unix epoch, a nanosecond part kept in 0..999999999, and a
 * zone offset in seconds that changes only how the time is written, not which instant it is.
 * DaysFromCivil and CivilFromDays convert proleptic Gregorian dates to and from days since
 * 1970-01-01. WallClock applies the offset to them to get the local date and time. Writing goes
 * through WriteRFC3339 or strftime. Reading goes through RFC3339Parser, which scans the fixed
 * layout, keeps the first mismatch for its message, and checks field ranges only after the syntax
 * matched. Conversions to milliseconds, nanoseconds and durations use 128-bit products and clamp
 * to int64.
 */
#include "internal/platform/time.h"

#include <ctime>
#include <limits>
#include <vector>

#include <fmt/core.h>

namespace nimbo::platform {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1000000000;

struct Civil {
  int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Rounds toward negative infinity, unlike /. FloorDiv(-1, 86400) is -1, so one second before the
// epoch falls on 1969-12-31.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back; valid far
// beyond year 1 in both directions (H. Hinnant's algorithms).
constexpr int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March so the leap day ends the year, and January and February belong to
  // the year before. An era is 400 years, or 146097 days; the shifted division rounds era down for
  // negative years.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // doy is the day within a March-based year. (153 * mp + 2) / 5 gives the days before month mp;
  // for April, mp 1 starts at day 31.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  // Adds 365 days per year within the era, plus a leap day every fourth year, minus one per
  // century. The 400-year rule is handled by the era.
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

constexpr Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Corrects doe for leap days before dividing by 365, giving the year within the era, 0..399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February of a March-based year belong to the next calendar year.
  return {y + (m <= 2), m, d};
}

// The zero Time is 0001-01-01T00:00:00Z. The assert pins its value at compile time.
constexpr int64_t kZeroUnix = DaysFromCivil(1, 1, 1) * kSecondsPerDay;
static_assert(kZeroUnix == -62135596800);

// 2000 is a leap year; 1900 is not.
bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1..12, so callers check the month first.
unsigned DaysIn(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Saturates at the int64 range; UnixNano, for example, clamps for times about 300 years from the
// epoch.
int64_t Clamp128(__int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// RFC 3339 offsets have no seconds. Writing the wall clock with the offset
// cut to whole minutes keeps the written text naming the same instant.
int32_t WholeMinutes(int32_t offset) { return offset / 60 * 60; }

struct Wall {
  Civil date;
  int hour, minute, second;
  int64_t days;  // since 1970-01-01, for weekday and day of year
};

Wall WallClock(int64_t unix_sec, int32_t offset) {
  // Shifting by the offset first makes the day and time local. Floor division keeps the seconds in
  // 0..86399 before 1970: local -1 gives day -1 and 86399 seconds, which is 23:59:59.
  int64_t local = unix_sec + offset;
  int64_t days = FloorDiv(local, kSecondsPerDay);
  auto secs = static_cast<int>(local - days * kSecondsPerDay);
  return {CivilFromDays(days), secs / 3600, secs / 60 % 60, secs % 60, days};
}

void AppendOffset(std::string& out, int32_t offset) {
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  char sign = offset < 0 ? '-' : '+';
  int32_t a = offset < 0 ? -offset : offset;
  // Writes the offset as sign, hours and minutes, so -19800 becomes -05:30.
  fmt::format_to(std::back_inserter(out), "{}{:02d}:{:02d}", sign, a / 3600, a / 60 % 60);
}

std::string WriteRFC3339(int64_t sec, int32_t nsec, int32_t offset, bool fraction) {
  // Truncation goes toward zero, so +05:30:45 writes as +05:30, and the wall clock uses the same
  // cut offset.
  offset = WholeMinutes(offset);
  Wall w = WallClock(sec, offset);
  std::string out;
  // 35 bytes cover a four-digit year, nine fraction digits and a ±hh:mm offset.
  out.reserve(36);
  // By hand for the years of four digits: session files hold several times
  // per message, and a long conversation is written often.
  auto put = [&](int64_t v, int width) {
    char d[4];
    // Writes exactly width digits, zero-padded. The year check below keeps v within 0..9999 for
    // it.
    for (int i = width - 1; i >= 0; --i, v /= 10) d[i] = static_cast<char>('0' + v % 10);
    out.append(d, static_cast<size_t>(width));
  };
  // Years outside 0..9999 go through fmt, which writes the extra digits or a minus sign.
  if (w.date.year >= 0 && w.date.year <= 9999) {
    put(w.date.year, 4);
    out.push_back('-');
    put(w.date.month, 2);
    out.push_back('-');
    put(w.date.day, 2);
    out.push_back('T');
    put(w.hour, 2);
    out.push_back(':');
    put(w.minute, 2);
    out.push_back(':');
    put(w.second, 2);
  } else {
    fmt::format_to(std::back_inserter(out), "{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}",
                   w.date.year, w.date.month, w.date.day, w.hour, w.minute, w.second);
  }
  // All nine digits are written and then trailing zeros are cut, so 120000000 ns gives ".12". A
  // zero fraction writes nothing, even in the Nano form.
  if (fraction && nsec != 0) {
    char digits[9];
    int32_t v = nsec;
    for (int i = 8; i >= 0; --i, v /= 10) digits[i] = static_cast<char>('0' + v % 10);
    size_t n = 9;
    while (n > 0 && digits[n - 1] == '0') --n;
    out.push_back('.');
    out.append(digits, n);
  }
  // A zero offset, including one under a minute, writes Z rather than +00:00.
  AppendOffset(out, offset);
  return out;
}

class RFC3339Parser {
 public:
  explicit RFC3339Parser(std::string_view text) : s_(text) {}

  Result<Time> Parse() {
    int64_t year = 0;
    int month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The fields have fixed positions and widths. The element strings name the part expected in
    // the error text.
    if (!Digits(4, year, "2006") || !Lit('-', "-") || !Digits(2, month, "01") || !Lit('-', "-") ||
        !Digits(2, day, "02") || !Lit2('T', 't', "T") || !Digits(2, hour, "15") || !Lit(':', ":") ||
        !Digits(2, minute, "04") || !Lit(':', ":") || !Digits(2, second, "05")) {
      return Failure();
    }
    int32_t nsec = 0;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      size_t start = ++pos_;
      // Each digit is worth a further tenth: ".5" gives 500000000 ns, and ".123" gives 123000000.
      int64_t scale = kNanosPerSecond;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
        // Digits past the ninth are below a nanosecond and dropped.
        if (scale > 1) {
          scale /= 10;
          nsec += static_cast<int32_t>((s_[pos_] - '0') * scale);
        }
        ++pos_;
      }
      // A dot must be followed by at least one digit.
      if (pos_ == start) {
        Expected(start - 1, ".000");
        return Failure();
      }
    }
    int32_t offset = 0;
    // Lowercase z is accepted, as Lit2 accepts lowercase t above.
    if (pos_ < s_.size() && (s_[pos_] == 'Z' || s_[pos_] == 'z')) {
      ++pos_;
    } else if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) {
      size_t start = pos_;
      int sign = s_[pos_] == '-' ? -1 : 1;
      ++pos_;
      int oh = 0, om = 0;
      if (!Digits(2, oh, "Z07:00") || !Lit(':', "Z07:00") || !Digits(2, om, "Z07:00")) {
        // Clearing why_ replaces the message from the failing part with one that starts at the
        // sign, so the whole offset is reported.
        why_.clear();
        Expected(start, "Z07:00");
        return Failure();
      }
      // Offsets up to ±23:59 are accepted.
      if (oh > 23 || om > 59) return Range("time zone offset");
      offset = sign * (oh * 3600 + om * 60);
    } else {
      Expected(pos_, "Z07:00");
      return Failure();
    }
    // Trailing text is rejected, so the whole string must be the time.
    if (pos_ != s_.size()) {
      why_ = fmt::format("extra text: \"{}\"", s_.substr(pos_));
      return Failure();
    }
    // Ranges are checked after the syntax, so a malformed string reports its syntax error first.
    if (month < 1 || month > 12) return Range("month");
    // The day limit depends on year and month: 2023-02-29 fails, and 2024-02-29 passes.
    if (day < 1 || static_cast<unsigned>(day) > DaysIn(year, month)) return Range("day");
    if (hour > 23) return Range("hour");
    if (minute > 59) return Range("minute");
    // A leap second of 60 is rejected.
    if (second > 59) return Range("second");
    int64_t days = DaysFromCivil(year, month, day);
    // Subtracting the offset turns local wall time into UTC seconds: 2006-01-02T15:04:05+07:00 is
    // 08:04:05 UTC.
    int64_t sec = days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
    return Time::FromUnix(sec, nsec, offset);
  }

 private:
  template <typename T>
  bool Digits(size_t n, T& out, std::string_view element) {
    // out is reset, and exactly n digits are read with no sign allowed.
    out = 0;
    if (pos_ + n > s_.size()) return Expected(pos_, element);
    for (size_t i = 0; i < n; ++i) {
      char c = s_[pos_ + i];
      if (c < '0' || c > '9') return Expected(pos_, element);
      out = out * 10 + (c - '0');
    }
    pos_ += n;
    return true;
  }
  bool Lit(char c, std::string_view element) { return Lit2(c, c, element); }
  bool Lit2(char a, char b, std::string_view element) {
    if (pos_ >= s_.size() || (s_[pos_] != a && s_[pos_] != b)) return Expected(pos_, element);
    ++pos_;
    return true;
  }
  bool Expected(size_t at, std::string_view element) {
    // Only the first failure's message is kept.
    if (why_.empty()) {
      why_ =
          fmt::format("cannot parse \"{}\" as \"{}\"", s_.substr(std::min(at, s_.size())), element);
    }
    return false;
  }
  std::unexpected<Error> Range(std::string_view what) {
    // Range checks run only after parsing succeeded, so this message replaces any earlier one.
    why_ = fmt::format("{} out of range", what);
    return Failure();
  }
  std::unexpected<Error> Failure() const {
    return Failf("parsing time \"{}\" as RFC 3339: {}", s_, why_);
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::string why_;
};

}  // namespace

// Starts at the zero instant, so IsZero holds for a default-constructed Time.
Time::Time() : sec_(kZeroUnix), nsec_(0), offset_(0) {}

Time Time::Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  time_t secs = ts.tv_sec;
  int32_t offset = 0;
  // The offset is the local zone's at this instant, from tm_gmtoff. If localtime_r fails, the
  // offset stays 0.
  if (localtime_r(&secs, &local) != nullptr) offset = static_cast<int32_t>(local.tm_gmtoff);
  return FromUnix(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec), offset);
}

Time Time::FromUnix(int64_t sec, int32_t nsec, int32_t offset_sec) {
  Time t;
  // nsec may be negative or exceed a second; floor division moves whole seconds into sec.
  // FromUnix(10, -1) is 9 s and 999999999 ns.
  t.sec_ = sec + FloorDiv(nsec, kNanosPerSecond);
  t.nsec_ = static_cast<int32_t>(nsec - FloorDiv(nsec, kNanosPerSecond) * kNanosPerSecond);
  t.offset_ = offset_sec;
  return t;
}

Time Time::FromUnixMilli(int64_t ms) {
  // -1 ms gives sec -1 and 999000000 ns, not a negative nanosecond part.
  int64_t sec = FloorDiv(ms, 1000);
  return FromUnix(sec, static_cast<int32_t>((ms - sec * 1000) * 1000000));
}

// The offset is ignored, so the zero instant in any zone is still zero.
bool Time::IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

int64_t Time::UnixMilli() const {
  // Dividing nsec_, which is never negative, rounds toward the earlier millisecond.
  return Clamp128(static_cast<__int128>(sec_) * 1000 + nsec_ / 1000000);
}

int64_t Time::UnixNano() const {
  return Clamp128(static_cast<__int128>(sec_) * kNanosPerSecond + nsec_);
}

// Keeps the instant and changes only the offset used when writing.
Time Time::In(int32_t offset_sec) const {
  Time t = *this;
  t.offset_ = offset_sec;
  return t;
}

Time Time::Add(std::chrono::nanoseconds d) const {
  int64_t n = d.count();
  Time t = *this;
  t.sec_ += FloorDiv(n, kNanosPerSecond);
  // Splitting d by floor division keeps this sum in 0..1999999998, so one carry is enough.
  // Subtracting 1 ns from 5 s 0 ns gives 4 s 999999999 ns.
  int64_t ns = nsec_ + (n - FloorDiv(n, kNanosPerSecond) * kNanosPerSecond);
  if (ns >= kNanosPerSecond) {
    ns -= kNanosPerSecond;
    ++t.sec_;
  }
  t.nsec_ = static_cast<int32_t>(ns);
  return t;
}

std::chrono::nanoseconds Time::Sub(const Time& other) const {
  // The product is formed in 128 bits and then clamped to the nanoseconds range.
  __int128 d = static_cast<__int128>(sec_ - other.sec_) * kNanosPerSecond + (nsec_ - other.nsec_);
  return std::chrono::nanoseconds(Clamp128(d));
}

std::string Time::FormatRFC3339Nano() const { return WriteRFC3339(sec_, nsec_, offset_, true); }

std::string Time::FormatRFC3339() const { return WriteRFC3339(sec_, nsec_, offset_, false); }

std::string Time::Format(const char* strftime_layout) const {
  // A null or empty layout gives "" without calling strftime.
  if (strftime_layout == nullptr || *strftime_layout == '\0') return "";
  Wall w = WallClock(sec_, offset_);
  tm t{};
  t.tm_year = static_cast<int>(w.date.year - 1900);
  t.tm_mon = static_cast<int>(w.date.month) - 1;
  t.tm_mday = static_cast<int>(w.date.day);
  t.tm_hour = w.hour;
  t.tm_min = w.minute;
  t.tm_sec = w.second;
  t.tm_wday = static_cast<int>(((w.days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
  // tm_yday is the 0-based count of days since 1 January of the local year.
  t.tm_yday = static_cast<int>(w.days - DaysFromCivil(w.date.year, 1, 1));
  // tm_gmtoff and tm_zone feed %z and %Z. zone must outlive the strftime calls below, which it
  // does as a local.
  t.tm_gmtoff = offset_;
  // The zone's name is known only when the offset is the local zone's at
  // that instant; otherwise "UTC" or the numeric offset stands in.
  std::string zone;
  tm local{};
  time_t secs = static_cast<time_t>(sec_);
  if (localtime_r(&secs, &local) != nullptr && local.tm_gmtoff == offset_ &&
      local.tm_zone != nullptr) {
    zone = local.tm_zone;
    // isdst is copied only when the offset matched the local zone's.
    t.tm_isdst = local.tm_isdst;
  } else if (offset_ == 0) {
    zone = "UTC";
  } else {
    int32_t a = offset_ < 0 ? -offset_ : offset_;
    // For example, an offset of 19800 gives "+0530".
    zone = fmt::format("{}{:02d}{:02d}", offset_ < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  }
  t.tm_zone = zone.c_str();
  std::vector<char> buf(128);
  for (;;) {
    size_t n = strftime(buf.data(), buf.size(), strftime_layout, &t);
    if (n > 0) return std::string(buf.data(), n);
    // 0 means either an empty result or a buffer too small.
    if (buf.size() >= 65536) return "";
    // The buffer grows 128, 512, 2048, 8192, 32768, 131072. After a failed try at the last size,
    // "" is returned.
    buf.resize(buf.size() * 4);
  }
}

// Each call builds a fresh parser, so no state carries over between parses.
Result<Time> Time::ParseRFC3339(std::string_view text) { return RFC3339Parser(text).Parse(); }

}  // namespace nimbo::platform
