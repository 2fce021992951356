/*
 * Turns ISO 8601 text into a date, wall-clock microseconds and an optional offset. A cursor walks
 * the text once from left to right, and a missing mandatory part or a field out of range ends the
 * parse with nullopt. The offset is kept beside the clock value and not applied to it.
 */
#include "thread_builder/iso_timestamp.h"

namespace kivrel {

namespace {

class Cursor {
 public:
  explicit Cursor(std::string_view t) : t_(t) {}
  bool done() const { return i_ == t_.size(); }
  // The '\0' at the end makes take and digits fail there without a bounds check of their own.
  char peek() const { return done() ? '\0' : t_[i_]; }
  bool take(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  // Exactly n decimal digits.
  bool digits(int n, int& out) {
    // On failure the digits read so far stay consumed, so a caller has to give up and cannot try
    // another form.
    out = 0;
    for (int k = 0; k < n; ++k) {
      const char c = peek();
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
      ++i_;
    }
    return true;
  }
  // One or more digits as microseconds (beyond six digits truncated).
  bool fraction(int& us) {
    us = 0;
    int n = 0;
    while (peek() >= '0' && peek() <= '9') {
      if (n < 6) us = us * 10 + (peek() - '0');
      ++n, ++i_;
    }
    // Pads to six digits: ".5" reads as 5 and becomes 500000, while ".1234567" stops at 123456.
    for (int k = n; k < 6; ++k) us *= 10;
    return n > 0;
  }

 private:
  std::string_view t_;
  std::size_t i_ = 0;
};

bool is_leap(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(int y, int m, int d) {
  // Years are counted from March, which puts the leap day last. 1970-01-01 becomes year 1969 with
  // era 4, yoe 369, doy 306 and doe 135080, and 584388 + 135080 - 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = static_cast<int>(y - era * 400);
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// "HH", "HH[:]MM" or "HH:MM:SS[.f]" after the offset sign, in seconds.
bool parse_offset(Cursor& c, std::int32_t& seconds) {
  int h = 0, m = 0, s = 0, us = 0;
  if (!c.digits(2, h)) return false;
  if (c.done()) {  // hours only
    seconds = h > 23 ? 0 : h * 3600;
    return h <= 23;
  }
  // Only the colon form may go on to seconds: "+02:00:30" parses, but "+020030" leaves two digits
  // unread and fails the caller's final done() check.
  const bool colon = c.take(':');
  if (!c.digits(2, m)) return false;
  if (colon && c.take(':')) {
    if (!c.digits(2, s)) return false;
    if (c.take('.') && !c.fraction(us)) return false;
  }
  if (h > 23 || m > 59 || s > 59) return false;
  seconds = h * 3600 + m * 60 + s;
  return true;
}

}  // namespace

std::optional<ParsedTimestamp> parse_iso_timestamp(std::string_view text) {
  Cursor c(text);
  ParsedTimestamp p;
  if (!c.digits(4, p.year) || !c.take('-') || !c.digits(2, p.month) || !c.take('-') ||
      !c.digits(2, p.day))
    return std::nullopt;
  if (p.year < 1 || p.month < 1 || p.month > 12 || p.day < 1 ||
      p.day > days_in_month(p.year, p.month))
    return std::nullopt;
  int hour = 0, minute = 0, second = 0, us = 0;
  if (!c.done()) {
    if (!c.take('T') && !c.take(' ')) return std::nullopt;
    if (!c.digits(2, hour)) return std::nullopt;
    if (c.take(':')) {
      if (!c.digits(2, minute)) return std::nullopt;
      if (c.take(':')) {
        if (!c.digits(2, second)) return std::nullopt;
        if ((c.take('.') || c.take(',')) && !c.fraction(us)) return std::nullopt;
      }
    }
    // Hour 24 and a leap second written as 60 are refused.
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    if (c.take('Z')) {
      p.offset_seconds = 0;
    } else if (c.peek() == '+' || c.peek() == '-') {
      const bool negative = c.take('-');
      if (!negative) c.take('+');
      std::int32_t off = 0;
      if (!parse_offset(c, off)) return std::nullopt;
      p.offset_seconds = negative ? -off : off;
    }
    if (!c.done()) return std::nullopt;
  }
  const std::int64_t days = days_from_civil(p.year, p.month, p.day);
  p.clock_us = ((days * 24 + hour) * 60 + minute) * 60'000'000LL + second * 1'000'000LL + us;
  return p;
}

}  // namespace kivrel
