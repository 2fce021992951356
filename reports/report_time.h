#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "thread_builder/iso_timestamp.h"

namespace kivrel {

inline constexpr std::int64_t kMicrosPerDay = 86'400'000'000LL;

// Rounds towards minus infinity, as whole days of a negative span do.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// A stored timestamp as the query server parses it: one trailing "Z" dropped, then ISO 8601.
// Empty or unparseable text gives nullopt.
std::optional<ParsedTimestamp> parse_report_timestamp(std::string_view text);

// Whole days from `first` to `last`, rounded down. Nullopt when either is empty or unparseable,
// or when one names a zone and the other does not (the two cannot be compared).
std::optional<std::int64_t> whole_days_between(std::string_view first, std::string_view last);

// The UTC date `days` days before `now`, as YYYY-MM-DD: the cut-off of a report's rolling
// window. Windows far beyond any mail are held to years 0028..9966, where the four-digit text
// still orders as the dates do (and the clock arithmetic cannot overflow).
std::string cutoff_date_text(std::int64_t days, std::chrono::system_clock::time_point now);

}  // namespace kivrel
