/*
 * Converts moments to and from RFC 3339 text and prints durations in short units. Both formatters
 * use date_time, which writes the UTC date and time down to the second and hands the nanoseconds
 * back separately. The parser takes the zone offset out again, so its result does not depend on
 * the zone the text was written in.
 */
#include "agent/pkg/core/time.hpp"

#include <charconv>

#include <fmt/format.h>

namespace corvane {
namespace {

std::string date_time(SysTime t, long long& nanos) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns / 1'000'000'000;
  nanos = ns % 1'000'000'000;
  // Division rounds toward zero, so a moment before 1970 can leave a negative rest. One nanosecond
  // before the epoch gives 0 and -1, which becomes second -1 with 999999999 nanoseconds:
  // 1969-12-31T23:59:59.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs--;
  }
  // The calendar in integer arithmetic: the C library's gmtime fails before 1970 on some systems.
  std::chrono::sys_seconds at{std::chrono::seconds(secs)};
  auto day = std::chrono::floor<std::chrono::days>(at);
  std::chrono::year_month_day ymd(day);
  std::chrono::hh_mm_ss hms(at - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

// Reads exactly `n` ASCII digits, without sign or blanks, and fails rather than read past the end.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string format_rfc3339(SysTime t) {
  long long nanos = 0;
  return date_time(t, nanos) + "Z";
}

std::string format_rfc3339_nano(SysTime t) {
  long long nanos = 0;
  std::string out = date_time(t, nanos);
  if (nanos != 0) {
    // Padding to nine digits keeps the leading zeros: 5 ms is 005000000, trimmed to .005. The
    // trimming ends because a nonzero digit is left.
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

Result<SysTime> parse_rfc3339(std::string_view s) {
  auto bad = [&] { return failf("parsing time {}: not an RFC 3339 time", std::string(s)); };
  int year, mon, day, hour, min, sec;
  // Twenty characters are the 19 of date and time plus at least one for the zone, so the fixed
  // positions here and s[19] below exist.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mon) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, min) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return bad();
  }
  // A leap second written as 60 is refused.
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 59) return bad();
  size_t pos = 19;
  long long nanos = 0;
  if (s[pos] == '.') {
    pos++;
    size_t start = pos;
    // The first digit is worth 100 ms and the ninth 1 ns. After that the scale is 0, so further
    // digits are accepted but add nothing.
    long long scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      pos++;
    }
    if (pos == start) return bad();
  }
  long long offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om)) {
      return bad();
    }
    // 12:00:00+02:00 gives 7200, which is subtracted below to reach 10:00:00 UTC.
    offset = (oh * 3600LL + om * 60LL) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // Days past the end of a month run on into the next, as timegm counts them.
  auto date = std::chrono::sys_days(std::chrono::year(year) / std::chrono::month(static_cast<unsigned>(mon)) / 1) +
              std::chrono::days(day - 1);
  long long secs = date.time_since_epoch().count() * 86400LL + hour * 3600LL + min * 60LL + sec - offset;
  // If SysTime ticks more coarsely than a nanosecond, the cast drops the finer digits.
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(secs) +
                                                               std::chrono::nanoseconds(nanos)));
}

std::string format_duration(std::chrono::nanoseconds d) {
  long long ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negated in unsigned arithmetic, because the lowest signed value has no positive counterpart
  // and plain negation would overflow.
  unsigned long long u = ns < 0 ? 0ULL - static_cast<unsigned long long>(ns) : static_cast<unsigned long long>(ns);
  auto frac = [](unsigned long long v, int prec) {
    // v as a decimal with `prec` fraction digits, trailing zeros (and a bare point) dropped.
    std::string whole = std::to_string(v);
    // Leaves at least one digit before the point: 500000000 with nine fraction digits is padded to
    // 0500000000 and ends as 0.5.
    if (static_cast<int>(whole.size()) <= prec) whole.insert(0, prec - whole.size() + 1, '0');
    std::string head = whole.substr(0, whole.size() - prec);
    std::string tail = whole.substr(whole.size() - prec);
    while (!tail.empty() && tail.back() == '0') tail.pop_back();
    return tail.empty() ? head : head + "." + tail;
  };
  // Below one second a single unit is used: 1500 ns prints as 1.5 with the microsecond sign,
  // 2000000 ns as 2ms.
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) return sign + std::to_string(u) + "ns";
    if (u < 1'000'000ULL) return sign + frac(u, 3) + "\u00b5s";
    return sign + frac(u, 6) + "ms";
  }
  // Built from the right: 3661.5 s leaves 1.5 s and 61 minutes, giving "1.5s", then "1m1.5s", then
  // "1h1m1.5s". Zero minutes still show once there are hours, so one hour is "1h0m0s".
  unsigned long long secs_ns = u % 60'000'000'000ULL;
  unsigned long long mins = u / 60'000'000'000ULL;
  std::string out = frac(secs_ns, 9) + "s";
  if (mins > 0) {
    unsigned long long hours = mins / 60;
    out = std::to_string(mins % 60) + "m" + out;
    if (hours > 0) out = std::to_string(hours) + "h" + out;
  }
  return sign + out;
}

}  // namespace corvane
