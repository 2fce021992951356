/*
 * Does the date arithmetic of the reports: it parses stored timestamps, counts whole days between
 * two of them and writes a window's first date as text that compares directly with stored
 * timestamps.
 */
#include "reports/report_time.h"

#include <algorithm>
#include <cstdio>

namespace kivrel {

std::optional<ParsedTimestamp> parse_report_timestamp(std::string_view text) {
  // The emptiness test follows the removal because a lone "Z" leaves nothing to parse.
  if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  return parse_iso_timestamp(text);
}

std::optional<std::int64_t> whole_days_between(std::string_view first, std::string_view last) {
  const auto a = parse_report_timestamp(first);
  const auto b = parse_report_timestamp(last);
  if (!a || !b || a->offset_seconds.has_value() != b->offset_seconds.has_value())
    return std::nullopt;
  // Flooring makes 47 hours 1 day, and an end one hour before the start -1, not 0.
  return floor_div(b->sort_us() - a->sort_us(), kMicrosPerDay);
}

std::string cutoff_date_text(std::int64_t days, std::chrono::system_clock::time_point now) {
  // Clamping comes before the subtraction, so a huge window cannot overflow it.
  days = std::clamp<std::int64_t>(days, -2'900'000, 730'000);
  const auto today = std::chrono::floor<std::chrono::days>(now);
  const std::chrono::year_month_day date{today - std::chrono::days(days)};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return text;
}

}  // namespace kivrel
