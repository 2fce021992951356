#pragma once

// Control numbers: a plain sequence given to each message when it is first indexed, stored in
// its event and never given again. The snapshot's metadata keeps the next number, so that the
// numbers of messages since removed from the mailbox do not come back.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/config_manager.h"
#include "storage/event_record.h"
#include "storage/snapshot_merge.h"

namespace kivrel::indexer {

inline constexpr const char* kNextControlNumberKey = "next_control_number";

class ControlNumbers {
 public:
  // What an earlier snapshot gave out: its metadata's next number and its events' numbers.
  // Without match_messages (an incremental run, whose earlier events keep their text) only
  // the next number is needed, and the events are read only when the metadata lacks it.
  void learn(const config::Json& metadata, const std::vector<StoredEvent>& events,
             bool match_messages);
  // Numbers the given events: a message the earlier snapshot numbered (the same id, else the
  // same source bytes) keeps its number; any other gets the next one, in the events' order.
  void assign(std::vector<EventRecord>& events);
  std::int64_t next() const { return next_; }

 private:
  std::int64_t next_ = 1;
  std::unordered_map<std::string, std::int64_t> by_id_;
  std::unordered_multimap<std::string, std::int64_t> by_sha256_;
};

// The control number and SHA-256 of an event in the writer's own form, read off its text.
struct StoredEvidence {
  std::optional<std::int64_t> control_number;
  std::optional<std::string> sha256;
};
StoredEvidence stored_evidence(const StoredEvent& event);

}  // namespace kivrel::indexer
