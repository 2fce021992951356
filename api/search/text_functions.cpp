/*
 * Builds the lower-cased text by which a message is searched, tests a text against search tokens,
 * and turns timestamps into numbers that sort.
 */
#include "api/search/text_functions.h"

#include <array>

#include "foundation/unicode_text.h"
#include "thread_builder/iso_timestamp.h"

namespace kivrel::api {

namespace {

// Appends `piece` lower-cased, preceded by a blank unless it is the first piece.
void add_piece(std::string& out, bool& first, std::string_view piece) {
  if (!first) out.push_back(' ');
  first = false;
  out += piece;
}

}  // namespace

std::string build_event_search_text(const EventRecord& event) {
  std::string out;
  out.reserve(event.subject.size() + (event.body_snippet ? event.body_snippet->size() : 0) + 128);
  bool first = true;
  // Added even when empty, so a message without a subject gets a text that starts with a blank: ""
  // and "Ann" give " ann".
  add_piece(out, first, event.subject);
  auto opt = [&](const std::optional<std::string>& v) {
    if (v && !v->empty()) add_piece(out, first, *v);
  };
  opt(event.sender.name);
  opt(event.sender.address);
  for (const auto* list : {&event.to, &event.cc, &event.bcc}) {
    for (const RecipientRecord& r : *list) {
      if (!r.name.empty()) add_piece(out, first, r.name);
      if (!r.address.empty()) add_piece(out, first, r.address);
    }
  }
  for (const AttachmentRecord& a : event.attachments)
    if (!a.filename.empty()) add_piece(out, first, a.filename);
  opt(event.body_snippet);
  // One pass over the joined text lower-cases everything, so the pieces go in as stored.
  return unicode::lower(out);
}

bool text_matches_tokens(std::string_view text, const std::vector<std::string>& tokens) {
  // No tokens means no match; the loop below alone would accept every text.
  if (tokens.empty()) return false;
  const std::string lower = unicode::lower(text);
  for (const std::string& t : tokens)
    if (lower.find(t) == std::string::npos) return false;
  return true;
}

std::int64_t parse_ts(std::string_view s) {
  // Dropping the zone mark makes "2024-03-31T10:00:00Z" parse as the same text without it.
  if (!s.empty() && s.back() == 'Z') s.remove_suffix(1);
  if (s.empty()) return kEarliestTime;
  const auto parsed = parse_iso_timestamp(s);
  return parsed ? parsed->sort_us() : kEarliestTime;
}

}  // namespace kivrel::api
