/*
 * Answers lookups by key from one of two sources, chosen by whether the event's verbatim text is
 * empty. If it is, the value is built from the typed fields on request; if not, the constructor
 * makes the JSON once and take moves members out of it. text goes through take, except for three
 * keys that it reads straight from a regular event.
 */
#include "thread_builder/stored_event.h"

#include "storage/event_json.h"
#include "thread_builder/json_object.h"

namespace kivrel {

namespace {

using nlohmann::ordered_json;

// An absent text becomes a JSON null, which is a value: take returns that null and not the
// fallback.
ordered_json optional_text(const std::optional<std::string>& t) {
  return t ? ordered_json(*t) : ordered_json(nullptr);
}

ordered_json recipients(const std::vector<RecipientRecord>& list) {
  ordered_json out = ordered_json::array();
  for (const auto& r : list)
    out.push_back(JsonObject(2).add("name", r.name).add("address", r.address).done());
  return out;
}

// The keys the thread and report code reads, in the form event_to_json gives them.
ordered_json typed_value(const EventRecord& e, std::string_view key) {
  if (key == "id") return optional_text(e.id);
  if (key == "subject") return e.subject;
  if (key == "direction") return e.direction;
  if (key == "sender")
    return JsonObject(2)
        .add("name", optional_text(e.sender.name))
        .add("address", optional_text(e.sender.address))
        .done();
  if (key == "to") return recipients(e.to);
  if (key == "cc") return recipients(e.cc);
  if (key == "bcc") return recipients(e.bcc);
  if (key == "timestamp") return optional_text(e.timestamp);
  if (key == "body_snippet") return optional_text(e.body_snippet);
  if (key == "attachments") {
    ordered_json out = ordered_json::array();
    for (const auto& a : e.attachments)
      out.push_back(JsonObject(2)
                        .add("filename", a.filename)
                        .add("size", a.size ? ordered_json(*a.size) : ordered_json(nullptr))
                        .done());
    return out;
  }
  // A regular event has exactly the typed record's keys (an older key such as body_preview
  // makes an event verbatim); the rarely read ones come from the full stored form.
  if (key != "sent_at" && key != "received_at" && key != "threading" && key != "source_mailbox")
    return ordered_json(ordered_json::value_t::discarded);
  // Converts the whole event for one value, a cost the keys handled above avoid.
  const ordered_json all = event_to_json(e);
  const auto it = all.find(key);
  return it == all.end() ? ordered_json(ordered_json::value_t::discarded) : *it;
}

}  // namespace

StoredEvent::StoredEvent(const EventRecord& event) : event_(event) {
  if (!event.verbatim.empty()) verbatim_ = event_to_json(event);
}

ordered_json StoredEvent::take(std::string_view key, ordered_json fallback) {
  if (event_.verbatim.empty()) {
    ordered_json v = typed_value(event_, key);
    // A discarded value is typed_value's sign for a key the event does not have.
    return v.is_discarded() ? std::move(fallback) : std::move(v);
  }
  // Verbatim JSON that is no object has no keys, so each lookup gives the fallback.
  if (!verbatim_.is_object()) return fallback;
  const auto it = verbatim_.find(key);
  // The key stays behind with a null value, so taking it a second time gives null and not the
  // fallback.
  return it == verbatim_.end() ? std::move(fallback) : std::move(*it);
}

std::string StoredEvent::text(std::string_view key) {
  // These three need no JSON value; an absent id or snippet gives "", just as the null from take
  // would.
  if (event_.verbatim.empty()) {
    if (key == "id") return event_.id.value_or("");
    if (key == "subject") return event_.subject;
    if (key == "body_snippet") return event_.body_snippet.value_or("");
  }
  // For a verbatim event this uses up the stored value, as any take does.
  const ordered_json v = take(key, nullptr);
  return v.is_string() ? v.get<std::string>() : std::string();
}

}  // namespace kivrel
