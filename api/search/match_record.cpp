/*
 * Writes one message as a compact JSON object for a thread listing, appended straight to the
 * caller's buffer. The date falls back through three fields, the sender becomes a label, and the
 * body snippet is shortened to a preview.
 */
#include "api/search/match_record.h"

#include <algorithm>

#include "api/search/text_functions.h"
#include "foundation/unicode_text.h"
#include "storage/json_text.h"

namespace kivrel::api {

namespace {

// Tries the sent, received and general timestamps in that order, skipping empty ones. The result
// views the event's own text.
std::string_view first_date(const EventRecord& e) {
  for (const auto* t : {&e.sent_at, &e.received_at, &e.timestamp})
    if (*t && !(*t)->empty()) return **t;
  return {};
}

}  // namespace

void append_match_record(std::string& out, const EventRecord& e) {
  out += "{\"emailId\":";
  json_text::append_string(out, e.id.value_or(""));
  out += ",\"date\":";
  json_text::append_string(out, first_date(e));
  out += ",\"from\":";
  json_text::append_string(out, _format_sender_label(e));
  out += ",\"preview\":";
  json_text::append_string(out, _truncate_preview(e.body_snippet.value_or("")));
  out += '}';
}

std::string _format_sender_label(const EventRecord& event) {
  const std::string name(unicode::trim(event.sender.name.value_or("")));
  const std::string address(unicode::lower(unicode::trim(event.sender.address.value_or(""))));
  if (name.empty()) return address;
  const std::string lname = unicode::lower(name);
  const auto at = address.find('@');
  const std::string local = at == std::string::npos ? address : address.substr(0, at);
  if (lname == address || lname == local) return address;
  if (address.empty()) return name;
  return name + " <" + address + ">";
}

std::string _truncate_preview(std::string_view text, std::size_t max_chars) {
  if (text.empty()) return {};
  const std::string_view trimmed = unicode::trim(text);
  // Collapses white space runs to one blank, stopping one character past the limit: that is
  // all the cut needs to know.
  std::string collapsed;
  collapsed.reserve(std::min(trimmed.size(), max_chars * 4 + 4));
  // `cut_bytes` is the byte length at exactly max_chars characters; the last blank is kept both as
  // a character count, for the middle test, and as a byte offset, for the cut.
  std::size_t chars = 0, cut_bytes = 0, last_blank_char = std::string::npos, last_blank_byte = 0;
  std::size_t i = 0;
  while (i < trimmed.size() && chars <= max_chars) {
    if (const std::size_t w = unicode::space_length_at(trimmed, i)) {
      i += w;
      while (i < trimmed.size())
        if (const std::size_t more = unicode::space_length_at(trimmed, i))
          i += more;
        else
          break;
      // A blank right at the limit need not be noted, as the plain cut already ends there.
      if (chars < max_chars) {
        last_blank_char = chars;
        last_blank_byte = collapsed.size();
      }
      collapsed.push_back(' ');
    } else {
      // Takes the UTF-8 continuation bytes along with their lead byte, so a cut never splits a
      // character.
      std::size_t len = 1;
      while (i + len < trimmed.size() &&
             (static_cast<unsigned char>(trimmed[i + len]) & 0xC0) == 0x80)
        ++len;
      collapsed.append(trimmed.substr(i, len));
      i += len;
    }
    if (++chars == max_chars) cut_bytes = collapsed.size();
  }
  if (chars <= max_chars) return collapsed;
  collapsed.resize(cut_bytes);
  // With a limit of 120, a last blank after 80 characters cuts there, while one after 60 or fewer
  // is ignored and the word is cut at 120. The ellipsis comes on top of the limit.
  if (last_blank_char != std::string::npos && last_blank_char > max_chars / 2)
    collapsed.resize(last_blank_byte);
  collapsed += "\xE2\x80\xA6";  // …
  return collapsed;
}

}  // namespace kivrel::api
