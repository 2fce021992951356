#pragma once

#include <string>
#include <string_view>

#include "foundation/local_time.h"

namespace kivrel::logging {

enum class Level { kDebug, kInfo, kWarning, kError, kCritical };

// Writes one record through the root logger of the diagnostic log. Safe from any thread.
// Before the diagnostic log is set up, records go to standard error only.
void log(Level level, std::string_view message);

// A record that carries a failure: its trace report follows the message on the next lines.
void log_failure(Level level, std::string_view message, std::string_view trace);

inline void debug(std::string_view m) {
  log(Level::kDebug, m);
}
inline void info(std::string_view m) {
  log(Level::kInfo, m);
}
inline void warning(std::string_view m) {
  log(Level::kWarning, m);
}
inline void error(std::string_view m) {
  log(Level::kError, m);
}
inline void critical(std::string_view m) {
  log(Level::kCritical, m);
}

// "DEBUG", "INFO", "WARNING", "ERROR" or "CRITICAL".
const char* level_name(Level level);

// `text` with its control characters (U+0000 to U+001F) written out, line feed as "\n",
// carriage return as "\r", the others as "\xNN": request text stays within its log line.
std::string escape_control_characters(std::string_view text);

// "{%Y-%m-%d %H:%M:%S} | {level padded to 8} | {message}\n", the layout of every record.
// The message is often request text: its control characters are escaped as above, so that one
// message stays one record.
std::string format_record(Clock::time_point t, Level level, std::string_view message);

}  // namespace kivrel::logging
