#include "thread_builder/stored_event.h"

#include "storage/event_json.h"

namespace kivrel {

using nlohmann::ordered_json;

StoredEvent::StoredEvent(const EventRecord& event) : stored_(event_to_json(event)) {}

std::optional<ordered_json> StoredEvent::value(std::string_view key) const {
  if (!stored_.is_object()) return std::nullopt;
  const auto it = stored_.find(key);
  if (it == stored_.end()) return std::nullopt;
  return *it;
}

ordered_json StoredEvent::value_or(std::string_view key, ordered_json fallback) const {
  auto v = value(key);
  return v ? std::move(*v) : std::move(fallback);
}

}  // namespace kivrel
