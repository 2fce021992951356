/*
 * Formats a point in time as local timestamp text, splitting it into whole seconds for localtime_r
 * and a microsecond remainder.
 */
#include "storage/local_timestamp.h"

#include <ctime>

namespace kivrel {

LocalTimestamp format_local_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto us = duration_cast<microseconds>(when.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  long micro = static_cast<long>(us % 1000000);
  // Division truncates toward zero, so before 1970 the remainder can be negative: -1 microsecond
  // becomes second -1 and 999999 microseconds.
  if (micro < 0) {
    micro += 1000000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  LocalTimestamp out(buf, n);
  if (micro != 0) {
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%06ld", micro);
    out += frac;
  }
  return out;
}

LocalTimestamp local_timestamp_now() {
  return format_local_timestamp(std::chrono::system_clock::now());
}

}  // namespace kivrel
