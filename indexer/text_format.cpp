/*
 * Small stateless helpers that turn numbers, time spans and lists into values ready for display.
 */
#include "indexer/text_format.h"

#include <cstdio>

namespace kivrel::indexer {

std::string fixed(double value, int decimals) {
  char buf[64];
  // Rounds to the given decimals: 3.14159 with 2 gives "3.14".
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

double seconds_between(std::chrono::system_clock::time_point from,
                       std::chrono::system_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    // Quotes inside an item are not escaped.
    out += "'" + items[i] + "'";
  }
  return out + "]";
}

}  // namespace kivrel::indexer
