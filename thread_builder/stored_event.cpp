#include "thread_builder/stored_event.h"

namespace kivrel {

namespace {

using nlohmann::ordered_json;

ordered_json optional_text(const std::optional<std::string>& t) {
  return t ? ordered_json(*t) : ordered_json(nullptr);
}

ordered_json recipients(const std::vector<RecipientRecord>& list) {
  ordered_json out = ordered_json::array();
  for (const auto& r : list) out.push_back({{"name", r.name}, {"address", r.address}});
  return out;
}

ordered_json typed_value(const EventRecord& e, std::string_view key) {
  if (key == "id") return optional_text(e.id);
  if (key == "subject") return e.subject;
  if (key == "direction") return e.direction;
  if (key == "sender")
    return {{"name", optional_text(e.sender.name)}, {"address", optional_text(e.sender.address)}};
  if (key == "to") return recipients(e.to);
  if (key == "cc") return recipients(e.cc);
  if (key == "bcc") return recipients(e.bcc);
  if (key == "sent_at") return optional_text(e.sent_at);
  if (key == "received_at") return optional_text(e.received_at);
  if (key == "timestamp") return optional_text(e.timestamp);
  if (key == "attachments") {
    ordered_json out = ordered_json::array();
    for (const auto& a : e.attachments)
      out.push_back({{"filename", a.filename},
                     {"size", a.size ? ordered_json(*a.size) : ordered_json(nullptr)}});
    return out;
  }
  if (key == "threading")
    return {{"message_id", optional_text(e.threading.message_id)},
            {"in_reply_to", optional_text(e.threading.in_reply_to)},
            {"references", optional_text(e.threading.references)},
            {"conversation_index", optional_text(e.threading.conversation_index)}};
  if (key == "body_snippet") return optional_text(e.body_snippet);
  if (key == "source_mailbox") return e.source_mailbox;
  return ordered_json(ordered_json::value_t::discarded);
}

}  // namespace

StoredEvent::StoredEvent(const EventRecord& event) : event_(event) {
  if (event.verbatim.empty()) return;
  auto parsed = ordered_json::parse(event.verbatim, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object()) verbatim_ = std::move(parsed);
}

std::optional<ordered_json> StoredEvent::value(std::string_view key) const {
  if (verbatim_) {
    const auto it = verbatim_->find(key);
    if (it == verbatim_->end()) return std::nullopt;
    return *it;
  }
  ordered_json v = typed_value(event_, key);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

ordered_json StoredEvent::value_or(std::string_view key, ordered_json fallback) const {
  auto v = value(key);
  return v ? std::move(*v) : std::move(fallback);
}

}  // namespace kivrel
