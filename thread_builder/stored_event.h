#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "storage/event_record.h"

namespace kivrel {

// One event's values as the snapshot stores them, looked up by key. A regular event answers
// from its typed fields, building only the values asked for (flattening and node records run
// over whole threads, and report statistics over every thread); an event kept verbatim answers
// from its stored JSON, parsed once. The event must outlive this object.
class StoredEvent {
 public:
  explicit StoredEvent(const EventRecord& event);

  // The stored value of `key` (moved out for a verbatim event: ask for each key once), or
  // `fallback` when the event has no such key.
  nlohmann::ordered_json take(std::string_view key, nlohmann::ordered_json fallback);
  // The stored text of `key`; empty when missing or not text.
  std::string text(std::string_view key);

 private:
  const EventRecord& event_;
  nlohmann::ordered_json verbatim_;  // null unless the event is kept verbatim
};

}  // namespace kivrel
