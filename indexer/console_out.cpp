/*
 * Writes the line, its line feed and the flush under one lock, so threads' lines stay whole.
 */
#include "indexer/console_out.h"

#include <cstdio>
#include <mutex>

namespace kivrel::indexer {

void say(std::string_view line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (!line.empty()) std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace kivrel::indexer
