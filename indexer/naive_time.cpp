/*
 * Does calendar arithmetic by turning dates into day counts and back, so that subtracting seconds
 * is integer work and month lengths and leap years fall out of the two conversions. Both
 * conversions start the year in March, which puts the leap day at its end. The text reader goes by
 * fixed positions and gives a value only when the whole text fits the pattern.
 */
#include "indexer/naive_time.h"

#include <chrono>
#include <ctime>

namespace kivrel::indexer {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February belong to the year before. For 1970-01-01: y 1969, era 4, yoe 369, doy
  // 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Rounds down for negative years too, which keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days already passed, so that dividing by 365 gives 0 to 399. The last term
  // matters on day 146096 alone, which would otherwise give year 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
}

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  // The length is checked first, so callers may ask for positions past the end; `out` is written
  // only on success.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

outlook::DateTime local_now() {
  const auto now = std::chrono::system_clock::now();
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  // Rounds down, so the microsecond part is never negative: -1 µs becomes second -1 and 999999 µs.
  const std::int64_t secs = us >= 0 ? us / 1000000 : (us - 999999) / 1000000;
  return outlook::DateTime::from_unix(secs, static_cast<int>(us - secs * 1000000));
}

outlook::DateTime minus_seconds(const outlook::DateTime& t, std::int64_t seconds) {
  std::int64_t total =
      days_from_civil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) *
          86400 +
      t.hour * 3600 + t.minute * 60 + t.second - seconds;
  // Division truncates towards zero, so totals before 1970 need the shift to keep `rest` within 0
  // to 86399. Taking 20 seconds from 00:00:10 on 1 March 2025 gives 23:59:50 on 28 February.
  std::int64_t days = total >= 0 ? total / 86400 : (total - 86399) / 86400;
  std::int64_t rest = total - days * 86400;
  outlook::DateTime out;
  civil_from_days(days, out.year, out.month, out.day);
  out.hour = static_cast<int>(rest / 3600);
  out.minute = static_cast<int>(rest % 3600 / 60);
  out.second = static_cast<int>(rest % 60);
  out.microsecond = t.microsecond;
  return out;
}

std::optional<outlook::DateTime> parse_naive_datetime(std::string_view s) {
  outlook::DateTime t;
  // The size test stands before the first index into `s`; the `||` chain must keep this order.
  if (!digits(s, 0, 4, t.year) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, t.month) ||
      s[7] != '-' || !digits(s, 8, 2, t.day)) {
    return std::nullopt;
  }
  std::size_t pos = 10;
  if (pos < s.size() && (s[pos] == 'T' || s[pos] == ' ')) {
    if (!digits(s, 11, 2, t.hour) || s.size() < 16 || s[13] != ':' || !digits(s, 14, 2, t.minute))
      return std::nullopt;
    pos = 16;
    if (pos < s.size() && s[pos] == ':') {
      if (!digits(s, 17, 2, t.second)) return std::nullopt;
      pos = 19;
      if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
        std::size_t end = pos + 1;
        int us = 0, n = 0;
        while (end < s.size() && s[end] >= '0' && s[end] <= '9') {
          // Digits past the sixth are read but dropped, and shorter fractions are padded below:
          // ".5" gives 500000.
          if (n < 6) us = us * 10 + (s[end] - '0'), ++n;
          ++end;
        }
        if (end == pos + 1) return std::nullopt;
        while (n < 6) us *= 10, ++n;
        t.microsecond = us;
        pos = end;
      }
    }
  }
  // Whatever follows the last part read must be a complete zone, so trailing text makes the whole
  // value invalid.
  const std::string_view zone = s.substr(pos);
  int zh = 0, zm = 0;
  const bool zone_ok =
      zone.empty() || zone == "Z" ||
      ((zone[0] == '+' || zone[0] == '-') &&
       ((zone.size() == 6 && digits(zone, 1, 2, zh) && zone[3] == ':' && digits(zone, 4, 2, zm)) ||
        (zone.size() == 5 && digits(zone, 1, 2, zh) && digits(zone, 3, 2, zm))));
  if (!zone_ok) return std::nullopt;
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23 || t.minute > 59 ||
      t.second > 59) {
    return std::nullopt;
  }
  return t;
}

}  // namespace kivrel::indexer
