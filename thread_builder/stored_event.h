#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "storage/event_record.h"

namespace kivrel {

// One event's values as the snapshot stores them (its JSON form, verbatim when kept), looked up
// by key. Builds that form once per object.
class StoredEvent {
 public:
  explicit StoredEvent(const EventRecord& event);

  // The stored value of `key`, or nullopt when the event has no such key.
  std::optional<nlohmann::ordered_json> value(std::string_view key) const;
  // The stored value, or `fallback` when the key is missing.
  nlohmann::ordered_json value_or(std::string_view key, nlohmann::ordered_json fallback) const;

 private:
  nlohmann::ordered_json stored_;
};

}  // namespace kivrel
