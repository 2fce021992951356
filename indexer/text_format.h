#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kivrel::indexer {

// 12345 -> "12,345"; negative numbers keep their sign.
std::string with_thousands(std::int64_t value);

// value with a fixed number of decimals ("%.1f").
std::string fixed(double value, int decimals);

// The machine's local wall clock rendered with a strftime pattern.
std::string format_local(std::chrono::system_clock::time_point when, const char* pattern);

// Seconds between two instants, as a fraction.
double seconds_between(std::chrono::system_clock::time_point from,
                       std::chrono::system_clock::time_point to);

}  // namespace kivrel::indexer

namespace kivrel::indexer {

// A list of texts as the console shows it: ['Inbox', 'Clients/Acme'].
std::string list_text(const std::vector<std::string>& items);

}  // namespace kivrel::indexer
