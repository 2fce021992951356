/*
 * Provides the text handling behind plain search: lowering, trimming and splitting by Unicode
 * rules, joining an event's fields into one string, and matching words against it. Query words and
 * event text go through the same lowering, which lets text_matches_tokens use a plain substring
 * search. parse_ts stands apart and turns a timestamp into a number for sorting. No function keeps
 * state between calls.
 */
#include "api/text_functions.h"

#include <array>

#include "thread_builder/iso_timestamp.h"
#include "thread_builder/unicode_text.h"

namespace kivrel::api {

namespace {

// Decodes one code point; on invalid input returns the byte itself with length 1.
char32_t decode(std::string_view s, size_t pos, size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  // Yields the six payload bits of a following byte, or -1 if the text ends first or the byte is
  // no continuation byte.
  auto cont = [&](size_t i) -> int {
    if (pos + i >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[pos + i]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  // The lead bytes C0 and C1 could only spell ASCII in two bytes, which UTF-8 forbids.
  if ((b0 & 0xE0) == 0xC0 && b0 >= 0xC2) {
    const int c1 = cont(1);
    if (c1 >= 0) {
      len = 2;
      return static_cast<char32_t>(((b0 & 0x1F) << 6) | c1);
    }
  } else if ((b0 & 0xF0) == 0xE0) {
    const int c1 = cont(1), c2 = cont(2);
    if (c1 >= 0 && c2 >= 0) {
      const char32_t cp = static_cast<char32_t>(((b0 & 0x0F) << 12) | (c1 << 6) | c2);
      // Smaller values belong in a shorter form: E0 80 80 would decode to 0 and is refused.
      if (cp >= 0x800) {
        len = 3;
        return cp;
      }
    }
  } else if ((b0 & 0xF8) == 0xF0) {
    const int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 >= 0 && c2 >= 0 && c3 >= 0) {
      const char32_t cp = static_cast<char32_t>(((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3);
      if (cp >= 0x10000 && cp <= 0x10FFFF) {
        len = 4;
        return cp;
      }
    }
  }
  len = 1;
  // Lies above the last code point 0x10FFFF, so it cannot clash with a real character. The length
  // of 1 lets a caller go on at the next byte.
  return 0xFFFFFFFF;  // marks an invalid byte
}

// Appends `piece` lower-cased, preceded by a blank unless it is the first piece.
void add_piece(std::string& out, bool& first, std::string_view piece) {
  if (!first) out.push_back(' ');
  first = false;
  // Copied as it stands; build_event_search_text lowers the finished string in one go.
  out += piece;
}

}  // namespace

size_t non_ascii_whitespace_length_at(std::string_view text, size_t pos) {
  size_t len = 0;
  const char32_t cp = decode(text, pos, len);
  return cp != 0xFFFFFFFF && unicode::is_space(cp) ? len : 0;
}

std::string utf8_lower(std::string_view text) {
  return unicode::lower(text);
}

std::string_view trim_whitespace(std::string_view text) {
  size_t b = 0;
  while (b < text.size()) {
    const size_t w = whitespace_length_at(text, b);
    if (!w) break;
    b += w;
  }
  size_t e = text.size();
  while (e > b) {
    // Step back to the start of the last code point.
    size_t s = e - 1;
    while (s > b && (static_cast<unsigned char>(text[s]) & 0xC0) == 0x80) --s;
    const size_t w = whitespace_length_at(text, s);
    // The white space must reach exactly to the end. With "a", a blank and a stray byte 0x80, s is
    // 1 and w is 1, but e is 3, so trimming stops and keeps the stray byte.
    if (!w || s + w != e) break;
    e = s;
  }
  // The result points into the caller's buffer and must not outlive it. Text of white space only
  // gives an empty view.
  return text.substr(b, e - b);
}

std::vector<std::string> tokenize_query(std::string_view q) {
  std::vector<std::string> tokens;
  const std::string lower = utf8_lower(q);
  // `s` views `lower`, which therefore has to stay a named local; the tokens are copies and
  // outlive both.
  std::string_view s = lower;
  size_t i = 0;
  while (i < s.size()) {
    const size_t w = whitespace_length_at(s, i);
    if (w) {
      i += w;
      continue;
    }
    const size_t start = i;
    while (i < s.size() && !whitespace_length_at(s, i)) ++i;
    tokens.emplace_back(s.substr(start, i - start));
  }
  return tokens;
}

std::string build_event_search_text(const EventRecord& event) {
  std::string out;
  out.reserve(event.subject.size() + (event.body_snippet ? event.body_snippet->size() : 0) + 128);
  bool first = true;
  // The subject goes in even when empty, in which case the next piece is still preceded by a
  // blank.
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
  return utf8_lower(out);
}

bool text_matches_tokens(std::string_view text, const std::vector<std::string>& tokens) {
  // A query without words matches nothing rather than everything.
  if (tokens.empty()) return false;
  // Only the text is lowered here, so the tokens must already be lower-case, as tokenize_query
  // returns them. They match inside words too: "ari" finds "kari".
  const std::string lower = utf8_lower(text);
  for (const std::string& t : tokens)
    if (lower.find(t) == std::string::npos) return false;
  return true;
}

std::int64_t parse_ts(std::string_view s) {
  // One closing Z is dropped before parsing, so a text of just "Z" counts as empty.
  if (!s.empty() && s.back() == 'Z') s.remove_suffix(1);
  if (s.empty()) return kEarliestTime;
  const auto parsed = parse_iso_timestamp(s);
  // Unreadable text sorts with missing text at kEarliestTime, and callers cannot tell the two
  // apart.
  return parsed ? parsed->sort_us() : kEarliestTime;
}

}  // namespace kivrel::api
