#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "storage/event_record.h"

namespace kivrel {

// The event as stored: its verbatim JSON when set, else the JSON object of the typed fields in
// the serialised key order (texts as held: events read from a snapshot are valid UTF-8; an
// event built in memory may need cleaning before nlohmann's dump()). Costs a parse for verbatim
// events; meant for answers, not loops over the whole snapshot.
nlohmann::ordered_json event_to_json(const EventRecord& event);

// An event from any JSON value. A value that the typed record holds exactly gives a regular
// event; anything else gives the best typed reading plus verbatim (see event_record.h).
EventRecord event_from_json(const nlohmann::ordered_json& value);

// The event's serialised form at top level (no indentation prefix), as the snapshot holds it.
std::string event_json_text(const EventRecord& event);

}  // namespace kivrel

namespace kivrel {

// Appends the event's serialised form with its nested lines indented for the given depth (the
// snapshot writer's fast path; no JSON tree is built for regular events).
void append_event_json(std::string& out, const EventRecord& event, int depth);

}  // namespace kivrel

namespace kivrel {

// What an incremental run needs of an earlier event that it carries over unchanged.
struct WrittenEventFacts {
  bool has_id = false;
  std::string_view id;  // the id's text as stored (it holds no escapes), when has_id
  bool message_id = false, in_reply_to = false, conversation_index = false;  // non-empty
  bool cc = false;                                                           // non-empty list
};

// Reads one event at p when its text is exactly what append_event_json(out, e, depth) writes
// for a regular event e whose id needs no escapes: then p moves past the event and facts are
// filled. Otherwise returns false (p unspecified) and the event must go through the parser.
// The text's UTF-8 must have been validated beforehand.
bool skip_written_event(const char*& p, const char* end, int depth, WrittenEventFacts& facts);

}  // namespace kivrel
