#include "foundation/local_time.h"

#include <cstdio>
#include <ctime>

namespace kivrel {

// Turns a time point into local-time text by way of localtime_r and strftime. A result that does
// not fit the 128-byte buffer, its end mark included, comes back as an empty string, because
// strftime then returns 0.
std::string format_local_time(Clock::time_point t, const char* pattern) {
  const std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[128];
  const size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

std::string local_timestamp_text(Clock::time_point t) {
  using namespace std::chrono;
  // Floor, not truncate, so times before 1970 keep a fraction in [0, 1e6).
  const auto secs = floor<seconds>(t);
  // For a time 1.5 s before 1970, secs is -2 s and micros is 500000, written as ".500000".
  const auto micros = duration_cast<microseconds>(t - secs).count();
  std::string text = format_local_time(secs, "%Y-%m-%dT%H:%M:%S");
  if (micros != 0) {
    char frac[32];
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros));
    text += frac;
  }
  return text;
}

}  // namespace kivrel
