#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/event_record.h"

namespace kivrel {

// What the heuristic pass weighed for one message and the one it was hung below, worked out
// again from the two events with the linker's own rules (subject normalisation, participant
// sets, timestamp parsing), so a reviewer can see why a weak link was made. Computed on demand
// for one pair; the linker keeps none of it.
struct HeuristicEvidence {
  std::string subject;                // the child's normalised subject (the pass requires the same)
  std::vector<std::string> shared;    // addresses in both participant sets, sorted
  std::size_t participant_count = 0;  // addresses in either set
  std::optional<std::int64_t> gap_seconds;  // child's time minus the parent's; absent when undated
  double score = 0.0;  // overlap ÷ union, scaled by the time decay; the pass links above 0.3
};

HeuristicEvidence heuristic_evidence(const EventRecord& child, const EventRecord& parent);

}  // namespace kivrel
