#pragma once

// Straightforward versions of the linking passes and of trees built on demand, written the way
// they are described rather than the way they run fast. The tests compare the builder with them.

#include <string>
#include <string_view>
#include <vector>

#include "storage/event_record.h"

namespace kivrel::testing {

struct ReferenceForest {
  std::vector<std::string> ids;  // one per node, in nodes order
  std::vector<int> parent;       // index into ids, -1 for a root
  std::vector<std::string> method;
  std::vector<double> confidence;
  std::vector<std::vector<int>> children;
  std::vector<int> threads;  // roots, most recently active first
  std::size_t message_ids = 0, via_headers = 0, via_index = 0, via_heuristic = 0;
};

ReferenceForest reference_build(const std::vector<EventRecord>& events);

// A tree built on demand in walk order: (event index, depth) per node. Empty for an unknown id.
std::vector<std::pair<std::size_t, int>> reference_on_demand(const std::vector<EventRecord>& events,
                                                             std::string_view id);

}  // namespace kivrel::testing
