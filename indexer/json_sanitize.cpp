/*
 * Replaces what is not valid UTF-8 in an event's texts with question marks, so that they can be
 * stored as JSON. `sanitize_for_json` walks the fields of an event and `sanitize_in_place` checks
 * each text, rebuilding just those that need it through `sanitize_text`.
 */
#include "indexer/json_sanitize.h"

#include "foundation/unicode_text.h"

namespace kivrel::indexer {

namespace {

// Bytes an invalid sequence occupies: an encoded surrogate is one character to replace, any
// other stray byte is replaced on its own.
std::size_t invalid_span(std::string_view text, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 == 0xED && i + 2 < text.size()) {
    const auto b1 = static_cast<unsigned char>(text[i + 1]);
    const auto b2 = static_cast<unsigned char>(text[i + 2]);
    // After ED, a second byte from A0 up encodes a surrogate; 80 to 9F belong to ordinary
    // characters.
    if (b1 >= 0xA0 && b1 <= 0xBF && (b2 & 0xC0) == 0x80) return 3;
  }
  return 1;
}

// An absent text stays absent and does not turn into an empty one.
void clean(std::optional<std::string>& text) {
  if (text) sanitize_in_place(*text);
}

}  // namespace

std::string sanitize_text(std::string_view text) {
  std::string out;
  // Enough for any result, since a replaced sequence never grows.
  out.reserve(text.size());
  // No step in the loop header: each branch moves on by at least one byte, which is what ends the
  // loop.
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = unicode::valid_length_at(text, i);
    if (n > 0) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out.push_back('?');
      i += invalid_span(text, i);
    }
  }
  return out;
}

void sanitize_in_place(std::string& text) {
  // Valid text, the usual case, is left alone without a copy.
  if (!unicode::is_valid(text)) text = sanitize_text(text);
}

void sanitize_for_json(EventRecord& e) {
  // The fields are named one by one, so a text field added to the event record needs a line of its
  // own here.
  clean(e.id);
  sanitize_in_place(e.subject);
  sanitize_in_place(e.direction);
  clean(e.sender.name);
  clean(e.sender.address);
  for (auto* list : {&e.to, &e.cc, &e.bcc}) {
    for (RecipientRecord& r : *list) {
      sanitize_in_place(r.name);
      sanitize_in_place(r.address);
    }
  }
  clean(e.sent_at);
  clean(e.received_at);
  clean(e.timestamp);
  for (AttachmentRecord& a : e.attachments) sanitize_in_place(a.filename);
  clean(e.threading.message_id);
  clean(e.threading.in_reply_to);
  clean(e.threading.references);
  clean(e.threading.conversation_index);
  clean(e.body_snippet);
  sanitize_in_place(e.source_mailbox);
}

}  // namespace kivrel::indexer
