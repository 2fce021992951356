#include "foundation/logging.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace kivrel::logging {

namespace {
const char* level_name(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarning: return "WARNING";
    case Level::kError: return "ERROR";
    case Level::kCritical: return "CRITICAL";
  }
  return "INFO";
}
std::mutex g_mutex;
}  // namespace

void log(Level level, std::string_view message) {
  std::lock_guard lock(g_mutex);
  std::fprintf(stderr, "%-8s | %.*s\n", level_name(level), static_cast<int>(message.size()),
               message.data());
}

}  // namespace kivrel::logging
