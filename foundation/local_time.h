#pragma once

#include <chrono>
#include <string>

namespace kivrel {

using Clock = std::chrono::system_clock;

// The time formatted in local time with a strftime pattern.
std::string format_local_time(Clock::time_point t, const char* pattern);

// ISO 8601 local date-time without zone, seconds precision, and ".ffffff" only when the
// microseconds are not zero: the form every stored date-time of the program has.
std::string local_timestamp_text(Clock::time_point t);
inline std::string now_local_timestamp() {
  return local_timestamp_text(Clock::now());
}

}  // namespace kivrel
