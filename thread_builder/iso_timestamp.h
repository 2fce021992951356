#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kivrel {

// An ISO 8601 date or date-time as written, with its UTC offset when it carries one.
struct ParsedTimestamp {
  int year = 0, month = 0, day = 0;
  std::int64_t clock_us = 0;                   // the written wall-clock fields, in µs since 1970
  std::optional<std::int32_t> offset_seconds;  // present only when the text names an offset

  // The value used to order and subtract times: the instant for a zoned time, the wall clock
  // for a time without zone (the indexer writes only those).
  std::int64_t sort_us() const {
    return offset_seconds ? clock_us - *offset_seconds * 1000000LL : clock_us;
  }
};

// Parses "YYYY-MM-DD", optionally followed by "T" or a blank, "HH:MM[:SS[.fraction]]" and an
// offset "Z", "+HH:MM" or "-HH:MM" (also "+HHMM", "+HH"). Anything else gives nullopt; never
// throws.
std::optional<ParsedTimestamp> parse_iso_timestamp(std::string_view text);

}  // namespace kivrel
