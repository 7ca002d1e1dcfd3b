/*
 * Formats and parses RFC 3339 times and supplies the system clock. Formatting splits a time into
 * calendar fields, nanoseconds and a zone offset, then joins the text from these parts. Parsing
 * goes the other way: it checks the fixed-width fields, then fraction and offset, and subtracts
 * the offset to reach UTC.
 */
#include "internal/base/time.h"

#include <cstdio>
#include <ctime>
#include <limits>

namespace velmora::base {
namespace {

struct Parts {
  std::tm tm{};
  int64_t nanos = 0;
};

Parts Split(Time t, bool local, long* offsetSeconds) {
  using namespace std::chrono;
  // floor, unlike a cast, rounds down before 1970 too, so nanos is never negative: -0.5 s becomes
  // second -1 plus 500000000 ns.
  auto secs = floor<seconds>(t);
  Parts p;
  p.nanos = (t - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  if (local) {
    localtime_r(&tt, &p.tm);
    *offsetSeconds = p.tm.tm_gmtoff;
  } else {
    gmtime_r(&tt, &p.tm);
    *offsetSeconds = 0;
  }
  return p;
}

// Cuts off digits past maxDigits without rounding, then drops trailing zeros down to minDigits.
// 120000000 ns gives ".12" with 0 and 9; 5000000 ns gives ".005" with 3 and 3; zero with minDigits
// 0 gives no text. maxDigits must not exceed 9, the digits written to buf.
std::string Fraction(int64_t nanos, int minDigits, int maxDigits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%09lld", static_cast<long long>(nanos));
  std::string f(buf, static_cast<size_t>(maxDigits));
  while (static_cast<int>(f.size()) > minDigits && f.back() == '0') f.pop_back();
  return f.empty() ? "" : "." + f;
}

std::string Zone(long off) {
  if (off == 0) return "Z";
  // The sign is taken off first so the divisions work on a positive number: -12600 gives "-03:30".
  char sign = off < 0 ? '-' : '+';
  long a = off < 0 ? -off : off;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, a / 3600, (a / 60) % 60);
  return buf;
}

std::string Format(Time t, bool local, int minDigits, int maxDigits) {
  long off = 0;
  Parts p = Split(t, local, &off);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", p.tm.tm_year + 1900, p.tm.tm_mon + 1, p.tm.tm_mday,
                p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
  return std::string(buf) + Fraction(p.nanos, minDigits, maxDigits) + Zone(off);
}

class RealClock : public Clock {
 public:
  Time Now() const override {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }
};

// Reads exactly n digits and checks the bounds itself; out is untouched on failure.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::string FormatRfc3339NanoUtc(Time t) { return Format(t, false, 0, 9); }

std::string FormatLogLineStamp(Time t) {
  long off = 0;
  Parts p = Split(t, true, &off);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", p.tm.tm_year + 1900, p.tm.tm_mon + 1, p.tm.tm_mday,
                p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
  return buf;
}
std::string FormatRfc3339NanoLocal(Time t) { return Format(t, true, 0, 9); }
std::string FormatRfc3339MilliLocal(Time t) { return Format(t, true, 3, 3); }

Result<Time> ParseRfc3339(std::string_view s) {
  auto bad = [&] { return Error::New("parse time \"" + std::string(s) + "\": not RFC 3339"); };
  int y, mo, d, h, mi, se;
  // The size test precedes the indexed reads, which go no further than s[16]. The shortest valid
  // text, with "Z" and no fraction, has 20 characters.
  if (!Digits(s, 0, 4, &y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &mo) || s[7] != '-' ||
      !Digits(s, 8, 2, &d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, &h) || s[13] != ':' ||
      !Digits(s, 14, 2, &mi) || s[16] != ':' || !Digits(s, 17, 2, &se)) {
    return bad();
  }
  // Second 60 is let through for leap seconds and rolls over into the next minute when added
  // below.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read but dropped. ".5" gives 5 * 100000000 = 500000000 ns.
      if (pos - start < 9) {
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return bad();
  }
  long off = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, &om)) {
      return bad();
    }
    // "+03:00" gives 10800, which is subtracted below, so 15:00+03:00 becomes 12:00 UTC.
    off = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  // Text left over after the zone makes the whole input invalid.
  if (pos != s.size()) return bad();
  using namespace std::chrono;
  auto ymd = year{y} / month{static_cast<unsigned>(mo)} / day{static_cast<unsigned>(d)};
  // Catches days the month lacks, such as 30 February, which the range test above lets pass.
  if (!ymd.ok()) return bad();
  auto tp = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} - seconds{off};
  // Time counts nanoseconds in 64 bits (about the years 1678 to 2262); a time
  // outside that is refused instead of overflowing.
  int64_t secs = tp.time_since_epoch().count();
  // Comes to 9223372035; the second taken off leaves room for the nanoseconds added at the end.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  if (secs > kMaxSeconds || secs < -kMaxSeconds) {
    return Error::New("parse time \"" + std::string(s) + "\": out of range");
  }
  return Time{duration_cast<nanoseconds>(tp.time_since_epoch()) + nanoseconds{nanos}};
}

const Clock& SystemClock() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  static const RealClock clock;
  return clock;
}

}  // namespace velmora::base
