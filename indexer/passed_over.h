#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace kivrel::indexer {

// Items of one folder that a run passed over because they are not mail (meeting requests,
// appointments, contacts, ...), so the user sees they were left out rather than lost.
struct PassedOver {
  std::string label;                     // the folder's label in the run
  std::map<int, std::int64_t> by_class;  // Outlook item class -> count
  std::int64_t unreadable = 0;           // items whose class could not be read

  void add(int item_class) { ++by_class[item_class]; }
  std::int64_t total() const;
};

// "3 items (2 meeting requests, 1 appointment)"; classes in ascending order of their number.
std::string passed_over_text(const PassedOver& p);

}  // namespace kivrel::indexer
