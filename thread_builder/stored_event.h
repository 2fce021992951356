#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "storage/event_record.h"

namespace kivrel {

// Reads the values of one event as the snapshot stores them: from the typed fields for a regular
// event, from the kept JSON text when the typed form could not represent it. Parses that text at
// most once. The event must outlive this object.
class StoredEvent {
 public:
  explicit StoredEvent(const EventRecord& event);

  // The stored value of `key`, or nullopt when the event has no such key.
  std::optional<nlohmann::ordered_json> value(std::string_view key) const;
  // The stored value, or `fallback` when the key is missing.
  nlohmann::ordered_json value_or(std::string_view key, nlohmann::ordered_json fallback) const;

 private:
  const EventRecord& event_;
  std::optional<nlohmann::ordered_json> verbatim_;  // the parsed kept text, when there is one
};

}  // namespace kivrel
