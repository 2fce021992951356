#pragma once

#include <cstdint>
#include <optional>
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

}  // namespace kivrel
