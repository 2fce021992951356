#pragma once

#include <string_view>

namespace kivrel::logging {

enum class Level { kDebug, kInfo, kWarning, kError, kCritical };

// Writes one record through the root logger of the diagnostic log. Safe from any thread.
// Before the diagnostic log is set up, records go to standard error only.
void log(Level level, std::string_view message);

inline void debug(std::string_view m) { log(Level::kDebug, m); }
inline void info(std::string_view m) { log(Level::kInfo, m); }
inline void warning(std::string_view m) { log(Level::kWarning, m); }
inline void error(std::string_view m) { log(Level::kError, m); }
inline void critical(std::string_view m) { log(Level::kCritical, m); }

}  // namespace kivrel::logging
