/*
 * Turns the stored time of the last index into an age in hours and applies the launch rules to it.
 * The JSON value is tested for being set, parsed strictly and subtracted from the local wall
 * clock; that age feeds the refresh rules, whose verdict helps pick the launch outcome. No state
 * is kept between calls: time, settings and the Outlook check come from the caller.
 */
#include "launcher/refresh_decision.h"

#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <string_view>

#include "foundation/text_format.h"

namespace kivrel::launcher {

namespace {

using Json = nlohmann::ordered_json;

// Rounds for display only: an age of 23.96 prints as "24.0" while the rules still compare 23.96.
std::string fixed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

// Reads exactly `n` digits at `pos`.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

struct WallTime {
  std::tm tm{};
  int micros = 0;
};

// "YYYY-MM-DD[(T| )HH[:MM[:SS[.fff|.ffffff]]]]": the forms a local date-time without zone is
// written in. A zone designator is refused, since the age is taken on the local wall clock.
WallTime parse_local_iso(std::string_view s) {
  const auto bad = [&] {
    return std::invalid_argument("Invalid isoformat string: '" + std::string(s) + "'");
  };
  WallTime w;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // The size test stands before s[4] and s[7] are read, so short text is never indexed past its
  // end.
  if (!digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d)) {
    throw bad();
  }
  // From here pos rests on a separator or on the end of the text: 10 after the date, then 13, 16
  // and 19. "2024-01-01T10:30" ends at 16, so its seconds stay 0.
  size_t pos = 10;
  if (pos < s.size()) {
    if ((s[pos] != 'T' && s[pos] != ' ') || !digits(s, pos + 1, 2, h)) throw bad();
    pos += 3;
    if (pos < s.size()) {
      if (s[pos] != ':' || !digits(s, pos + 1, 2, mi)) throw bad();
      pos += 3;
    }
    if (pos < s.size()) {
      if (s[pos] != ':' || !digits(s, pos + 1, 2, sec)) throw bad();
      pos += 3;
    }
    if (pos < s.size()) {
      // Counts what follows the dot: ".123" gives 123 and is scaled to 123000 microseconds.
      const size_t n = s.size() - pos - 1;
      if (s[pos] != '.' || (n != 3 && n != 6) || !digits(s, pos + 1, n, w.micros)) throw bad();
      if (n == 3) w.micros *= 1000;
    }
  }
  // February stands at 29 and the leap test below refuses that day in other years, such as
  // 2023-02-29. The month's range is tested before it indexes this table.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap) ||
      h > 23 || mi > 59 || sec > 59) {
    throw bad();
  }
  w.tm.tm_year = y - 1900;
  w.tm.tm_mon = mo - 1;
  w.tm.tm_mday = d;
  w.tm.tm_hour = h;
  w.tm.tm_min = mi;
  w.tm.tm_sec = sec;
  return w;
}

// Seconds of a wall-clock reading on a uniform scale (no zone, no daylight saving), so two
// readings subtract as naive local date-times do.
double wall_seconds(const WallTime& w) {
  // timegm reads the fields as UTC, so 10:00 to 10:00 the next day is 24 hours even across a clock
  // change. It may rewrite its argument, hence the copy.
  std::tm copy = w.tm;
  return static_cast<double>(::timegm(&copy)) + w.micros / 1e6;
}

}  // namespace

std::optional<double> snapshot_age_hours(const Json& last_indexed, Clock::time_point now) {
  // Must precede the type test: false means "not set" and gives nullopt, while true or 17 goes on
  // to throw.
  if (!setting_is_true(last_indexed)) return std::nullopt;
  if (!last_indexed.is_string()) {
    throw std::invalid_argument("last_indexed is not a date-time: " + display_text(last_indexed));
  }
  const WallTime then = parse_local_iso(last_indexed.get<std::string>());
  WallTime current;
  const std::time_t t = Clock::to_time_t(now);
  ::localtime_r(&t, &current.tm);
  // std::tm holds whole seconds only, so the rest of `now` is added separately.
  const auto since_second = now - Clock::from_time_t(t);
  current.micros =
      static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(since_second).count());
  return (wall_seconds(current) - wall_seconds(then)) / 3600.0;
}

// A threshold that is not a number is compared as 1 hour. Both comparisons are strict: an age
// equal to the limit is not skipped by the first rule, and exactly 24 hours is left to the switch.
RefreshDecision decide_auto_refresh(double age_hours, const Json& threshold, bool auto_on) {
  const double limit = threshold.is_number() ? threshold.get<double>() : 1.0;
  if (age_hours < limit) {
    return {false, "  Auto-refresh: skipped (snapshot is " + fixed(age_hours, 1) +
                       "h old, threshold is " + display_text(threshold) + "h)"};
  }
  if (age_hours > kAlwaysRefreshAfterHours) {
    return {true, "snapshot is " + fixed(age_hours, 0) +
                      " hours old (auto-refresh always runs after 24h)"};
  }
  if (auto_on) {
    return {true, "auto-refresh enabled and snapshot is " + fixed(age_hours, 1) + "h old"};
  }
  return {false, "  Auto-refresh: skipped (auto_refresh_on_open=False, snapshot is " +
                     fixed(age_hours, 1) + "h old)"};
}

LaunchOutcome choose_launch_outcome(const LaunchFacts& f,
                                    const std::function<bool()>& outlook_running) {
  if (f.refresh_requested) return LaunchOutcome::kReindex;
  if (!f.snapshot_exists) return LaunchOutcome::kFirstIndex;
  if (!decide_auto_refresh(f.age_hours, f.threshold, f.auto_refresh_on_open).due) {
    return LaunchOutcome::kOpenMainPage;
  }
  return outlook_running() ? LaunchOutcome::kIncrementalRefresh
                           : LaunchOutcome::kRefreshSkippedOutlook;
}

// Text counts by its length, not its meaning, so the string "false" is true.
bool setting_is_true(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

}  // namespace kivrel::launcher
