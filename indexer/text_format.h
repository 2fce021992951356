#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kivrel::indexer {

// value with a fixed number of decimals ("%.1f").
std::string fixed(double value, int decimals);

// Seconds between two instants, as a fraction.
double seconds_between(std::chrono::system_clock::time_point from,
                       std::chrono::system_clock::time_point to);

// A list of texts as the console shows it: ['Inbox', 'Clients/Acme'].
std::string list_text(const std::vector<std::string>& items);

}  // namespace kivrel::indexer
