/*
 * Expands short event descriptions into full records, so that a test names only the fields it is
 * about. The array is shared and read-only and keeps the order of the descriptions.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "storage/event_record.h"

namespace kivrel::testing {

// A compact description of one test event; an empty text means the field is absent.
struct Ev {
  // Designated initialisers must follow this declaration order, for example .id, .mid, .irt, .to.
  std::string id = {};
  std::string subject = {};
  std::string ts = {};
  std::string mid = {}, irt = {}, ci = {};
  std::string from = {};
  std::vector<std::string> to = {}, cc = {}, bcc = {};
};

// Because "" turns into an absent value, a present but empty id or timestamp cannot be described
// this way.
inline std::optional<std::string> opt(const std::string& s) {
  return s.empty() ? std::nullopt : std::optional<std::string>(s);
}

inline std::vector<RecipientRecord> people(const std::vector<std::string>& addresses) {
  std::vector<RecipientRecord> out;
  // The display name stays empty; only the address is given.
  for (const auto& a : addresses) out.push_back({"", a});
  return out;
}

inline EventRecord make_event(const Ev& e) {
  EventRecord r;
  r.id = opt(e.id);
  r.subject = e.subject;
  r.direction = "in";
  r.sender.address = opt(e.from);
  r.to = people(e.to);
  r.cc = people(e.cc);
  r.bcc = people(e.bcc);
  r.timestamp = opt(e.ts);
  r.sent_at = r.timestamp;
  r.threading.message_id = opt(e.mid);
  r.threading.in_reply_to = opt(e.irt);
  r.threading.conversation_index = opt(e.ci);
  return r;
}

inline std::shared_ptr<const std::vector<EventRecord>> make_events(const std::vector<Ev>& evs) {
  auto out = std::make_shared<std::vector<EventRecord>>();
  for (const auto& e : evs) out->push_back(make_event(e));
  return out;
}

}  // namespace kivrel::testing
