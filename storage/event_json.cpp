/*
 * Turns event records into their stored JSON text and back. Writing appends straight to a string,
 * taking keys, commas and indentation from a frame built for the nesting depth; skip_written_event
 * walks the same frames over stored text to pull out a few facts without building JSON values. The
 * two converters go through nlohmann values instead. Reading fills the typed fields and tracks
 * whether the value has the writer's form; if not, the whole value is kept as verbatim text, which
 * then replaces the fields on output. Key order and left-out keys therefore have to agree across
 * writer, skipper and converters.
 */
#include "storage/event_json.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "foundation/json_input.h"
#include "storage/event_keys.h"
#include "storage/json_text.h"

namespace kivrel {

namespace {

using json = nlohmann::ordered_json;
using json_text::append_string;

// ---- typed record to text ----

std::string indent(int depth) {
  // A line break and two spaces per level, so depth 2 gives a break and four spaces. The break
  // leads its line, which is why the closing braces below bring their own.
  std::string s(1, '\n');
  s.append(static_cast<std::size_t>(depth) * 2, ' ');
  return s;
}

// For the key id at depth 1 this gives a line break, two spaces, the quoted key, a colon and a
// space; a key that is not first has a comma before the break. The key is pasted in unescaped, so
// it must hold nothing that JSON would escape.
std::string key_fragment(std::string_view key, int depth, bool first) {
  std::string s = first ? std::string() : std::string(1, ',');
  s += indent(depth);
  s += '"';
  s += key;
  s += "\": ";
  return s;
}

// The fixed text between an event's values for an event whose "{" sits at a given depth: keys
// with their separators and indentation, built once per depth so that writing an event is a
// run of appends.
struct EventFrame {
  explicit EventFrame(int depth) {
    // With the event's brace at depth 0, its keys sit at 1, the keys of sender and threading at 2,
    // the braces of list items at 2 and the keys of those items at 3.
    const int d = depth + 1;
    for (std::size_t i = 0; i < std::size(kEventKeys); ++i)
      field[i] = key_fragment(kEventKeys[i], d, i == 0);
    for (std::size_t i = 0; i < 2; ++i) party[i] = key_fragment(kPartyKeys[i], d + 1, i == 0);
    for (std::size_t i = 0; i < 4; ++i)
      threading[i] = key_fragment(kThreadingKeys[i], d + 1, i == 0);
    close_record = indent(d) + "}";
    close_event = indent(depth) + "}";
    item_first = indent(d + 1) + "{";
    item_next = "," + item_first;
    for (std::size_t i = 0; i < 2; ++i) {
      recipient[i] = key_fragment(kPartyKeys[i], d + 2, i == 0);
      attachment[i] = key_fragment(kAttachmentKeys[i], d + 2, i == 0);
    }
    close_item = indent(d + 1) + "}";
    close_list = indent(d) + "]";
    // These keys come after source_mailbox, and the attachment hash after size. Both of those are
    // written unconditionally, so the comma can be built in although the keys themselves are
    // optional.
    for (std::size_t i = 0; i < std::size(kEventEvidenceKeys); ++i)
      evidence[i] = key_fragment(kEventEvidenceKeys[i], d, false);
    attachment_hash = key_fragment(kAttachmentHashKey, d + 2, false);
    for (std::size_t i = 0; i < std::size(kQuotedHeaderKeys); ++i)
      quoted[i] = key_fragment(kQuotedHeaderKeys[i], d, true);
  }
  std::string field[std::size(kEventKeys)];
  std::string party[2];
  std::string threading[4];
  std::string close_record, close_event;
  std::string item_first, item_next, recipient[2], attachment[2], close_item, close_list;
  std::string evidence[std::size(kEventEvidenceKeys)];
  std::string attachment_hash;
  // The quoted header's keys, without the separating comma, for an object at depth + 1: the
  // frame of depth + 1 then also gives its recipient lists and its closing brace.
  std::string quoted[std::size(kQuotedHeaderKeys)];
};

// Depths 0 to 7 share one table, built on first use and unchanged afterwards, so threads read it
// without a lock. Deeper frames are built on demand and kept per thread. depth must not be
// negative, since it indexes the table.
const EventFrame& frame_for(int depth) {
  constexpr int kCached = 8;
  static const auto* frames = [] {
    auto* v = new std::vector<EventFrame>();  // lives for the process; no destruction order
    for (int d = 0; d < kCached; ++d) v->emplace_back(d);
    return v;
  }();
  if (depth < kCached) return (*frames)[static_cast<std::size_t>(depth)];
  // Held by pointer so that growing the vector does not move a frame: append_event_json still uses
  // its frame of depth 8 after asking for the one of depth 9.
  thread_local std::vector<std::unique_ptr<EventFrame>> deeper;
  for (const auto& f : deeper) {
    // close_event is a break, two spaces per level and a brace, so its length identifies the
    // depth: 20 for depth 9.
    if (f->close_event.size() == static_cast<std::size_t>(depth) * 2 + 2) return *f;
  }
  return *deeper.emplace_back(std::make_unique<EventFrame>(depth));
}

void append_int(std::string& out, std::int64_t v) {
  // The longest 64-bit value, -9223372036854775808, takes 20 characters, so to_chars cannot run
  // out of room and its error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// A hash as the indexer writes it, lowercase hex, needs no escapes; anything else goes through
// append_string.
void append_hex_or_string(std::string& out, const std::string& s) {
  // An empty text passes this test too and comes out as a bare pair of quotes; one uppercase
  // letter is enough to send a text to append_string.
  if (s.find_first_not_of("0123456789abcdef") == std::string::npos) {
    out.push_back('"');
    out += s;
    out.push_back('"');
  } else {
    append_string(out, s);
  }
}

// Unset and empty stay distinct: null against a pair of quotes. The key is already in the output
// at this point, so some value has to follow.
void append_opt(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    append_string(out, *s);
  } else {
    out += "null";
  }
}

// A record's first field, a text, and the frame up to its second field's value.
void append_first_field(std::string& out, const std::string (&frame)[2], std::string_view text) {
  out += frame[0];
  append_string(out, text);
  out += frame[1];
}

// A list of records in the frame's layout, each record's fields written by append_fields.
template <typename T, typename F>
void append_records(std::string& out, const std::vector<T>& list, const EventFrame& f,
                    F&& append_fields) {
  // Without this branch an empty list would be spread over two lines, and WrittenReader::list
  // accepts just the short form.
  if (list.empty()) {
    out += "[]";
    return;
  }
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Both fragments hold the indentation and the opening brace; item_next also brings the comma,
    // so none follows the last record.
    out += i ? f.item_next : f.item_first;
    append_fields(list[i]);
    out += f.close_item;
  }
  out += f.close_list;
}

void append_recipients(std::string& out, const std::vector<RecipientRecord>& list,
                       const EventFrame& f) {
  append_records(out, list, f, [&](const RecipientRecord& r) {
    append_first_field(out, f.recipient, r.name);
    append_string(out, r.address);
  });
}

void append_attachments(std::string& out, const std::vector<AttachmentRecord>& list,
                        const EventFrame& f) {
  append_records(out, list, f, [&](const AttachmentRecord& a) {
    append_first_field(out, f.attachment, a.filename);
    // An unset size keeps its key and becomes null, whereas an unset sha256 vanishes with its key.
    // event_to_json makes the same split, and read_attachments expects it.
    if (a.size) {
      append_int(out, *a.size);
    } else {
      out += "null";
    }
    if (a.sha256) {
      out += f.attachment_hash;
      append_hex_or_string(out, *a.sha256);
    }
  });
}

// The quoted header object of an event whose "{" sits at depth; inner is frame_for(depth + 1).
void append_quoted_header(std::string& out, const QuotedHeaderRecord& q, const EventFrame& inner) {
  // The opening brace waits for the first key, so a header with nothing set can end as {} on one
  // line. The numbers passed to key are positions in kQuotedHeaderKeys; skip_written_event relies
  // on the same ones for the offset (4) and the lists (5 and 6).
  bool first = true;
  auto key = [&](std::size_t i) {
    if (first) {
      out.push_back('{');
    } else {
      out.push_back(',');
    }
    first = false;
    out += inner.quoted[i];
  };
  auto text = [&](std::size_t i, const std::optional<std::string>& v) {
    if (!v) return;
    key(i);
    append_string(out, *v);
  };
  text(0, q.name);
  text(1, q.address);
  text(2, q.sent_text);
  text(3, q.sent_local);
  if (q.sent_offset_minutes) {
    key(4);
    append_int(out, *q.sent_offset_minutes);
  }
  // An empty list leaves no trace here, unlike the event's own to and cc, which are written as [].
  // Both readers refuse an empty one in this object.
  if (!q.to.empty()) {
    key(5);
    append_recipients(out, q.to, inner);
  }
  if (!q.cc.empty()) {
    key(6);
    append_recipients(out, q.cc, inner);
  }
  text(7, q.subject);
  if (first) {
    out += "{}";
  } else {
    // The closing brace lines up with the quoted_header key, at depth + 1, which is where inner
    // places an event's last brace.
    out += inner.close_event;
  }
}

// ---- JSON value to typed record ----

json opt_json(const std::optional<std::string>& s) {
  return s ? json(*s) : json(nullptr);
}

json recipients_json(const std::vector<RecipientRecord>& list) {
  // Started as an array so that an empty list gives [] and not null.
  json a = json::array();
  for (const auto& r : list) a.push_back(json{{"name", r.name}, {"address", r.address}});
  return a;
}

json quoted_header_json(const QuotedHeaderRecord& q) {
  // Started as an object because a header with nothing set must give {}, while a default json
  // value is null. Keys keep their insertion order, and has_keys checks that order when the value
  // is read back.
  json o = json::object();
  if (q.name) o["name"] = *q.name;
  if (q.address) o["address"] = *q.address;
  if (q.sent_text) o["sent_text"] = *q.sent_text;
  if (q.sent_local) o["sent_local"] = *q.sent_local;
  if (q.sent_offset_minutes) o["sent_offset_minutes"] = *q.sent_offset_minutes;
  if (!q.to.empty()) o["to"] = recipients_json(q.to);
  if (!q.cc.empty()) o["cc"] = recipients_json(q.cc);
  if (q.subject) o["subject"] = *q.subject;
  return o;
}

// Reads the value into the typed slot; false when the stored value is not of the slot's type
// (the slot then keeps its empty state).
bool read_text(const json& v, std::string& out) {
  // A missing key arrives here as the null from member and so counts as a mismatch.
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool read_opt_text(const json& v, std::optional<std::string>& out) {
  // Null is a valid unset value. A missing key looks the same here, so callers depend on has_keys
  // or has_exact_keys to notice the absence.
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// An object whose keys are all of `required` in order, then some of `optional` in order.
bool has_keys(const json& v, std::span<const std::string_view> required,
              std::span<const std::string_view> optional) {
  if (!v.is_object() || v.size() < required.size()) return false;
  // i is a position in required followed by optional and moves past each match, so one pass checks
  // both presence and order. With nothing required and kQuotedHeaderKeys optional, address matches
  // at j = 1 and sets i to 2, and subject at j = 7 sets it to 8. A name coming after address is
  // searched for from 2 on and refused.
  std::size_t i = 0;
  for (const auto& [key, item] : v.items()) {
    (void)item;
    if (i < required.size()) {
      if (key != required[i++]) return false;
      continue;
    }
    std::size_t j = i - required.size();
    while (j < optional.size() && key != optional[j]) ++j;
    if (j == optional.size()) return false;
    i = required.size() + j + 1;
  }
  return i >= required.size();
}

template <std::size_t N>
bool has_exact_keys(const json& v, const std::string_view (&keys)[N]) {
  // The size is tested first so that the loop cannot index past the end of keys.
  if (!v.is_object() || v.size() != N) return false;
  std::size_t i = 0;
  for (const auto& [key, item] : v.items()) {
    (void)item;
    if (key != keys[i++]) return false;
  }
  return true;
}

const json& member(const json& obj, const char* key, bool& present) {
  // A missing key yields this static null, so the returned reference outlives the call. Callers
  // that reuse one flag have to test it before their next call overwrites it.
  static const json kNull;
  auto it = obj.find(key);
  present = it != obj.end();
  return present ? *it : kNull;
}

// A list of records, each an object of exactly `keys` whose fields read_fields takes; false
// when the list or any record is not exactly what the typed records hold (what can be read of
// it is read all the same).
template <typename T, typename S, typename F>
bool read_records(const json& v, std::vector<T>& out, S&& shape, F&& read_fields) {
  if (!v.is_array()) return false;
  // Once false, exact stays false while the loop goes on, so one bad record does not lose the
  // others. An item that is no object adds no record; an object of the wrong shape adds one with
  // whatever could be read. Records are appended, so out should start empty.
  bool exact = true;
  for (const auto& item : v) {
    if (!shape(item)) exact = false;
    if (!item.is_object()) continue;
    T record;
    if (!read_fields(item, record)) exact = false;
    out.push_back(std::move(record));
  }
  return exact;
}

bool read_recipients(const json& v, std::vector<RecipientRecord>& out) {
  auto shape = [](const json& item) { return has_exact_keys(item, kPartyKeys); };
  return read_records(v, out, shape, [](const json& item, RecipientRecord& r) {
    bool p;
    // Both have to be texts: null is a mismatch here, though a sender's name and address may be
    // null.
    bool exact = read_text(member(item, "name", p), r.name);
    if (!read_text(member(item, "address", p), r.address)) exact = false;
    return exact;
  });
}

bool read_attachments(const json& v, std::vector<AttachmentRecord>& out) {
  auto shape = [](const json& item) {
    return has_keys(item, kAttachmentKeys, std::span(&kAttachmentHashKey, 1));
  };
  return read_records(v, out, shape, [](const json& item, AttachmentRecord& a) {
    bool p;
    bool exact = read_text(member(item, "filename", p), a.filename);
    const json& size = member(item, "size", p);
    // The integer test holds for signed and unsigned values alike, and reading an unsigned value
    // above 9223372036854775807 as int64 would turn it negative, hence the bound. A stored 12.0 is
    // a float and counts as a mismatch.
    if (size.is_number_integer() &&
        (size.is_number_unsigned()
             ? size.get<std::uint64_t>() <=
                   static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             : true)) {
      a.size = size.get<std::int64_t>();
    } else if (!size.is_null()) {
      exact = false;
    }
    const json& hash = member(item, "sha256", p);
    // emplace gives read_text a text to fill. If the value is no text the slot is reset, or it
    // would pass for a hash that is present but empty.
    if (p && !read_text(hash, a.sha256.emplace())) {
      a.sha256.reset();
      exact = false;
    }
    return exact;
  });
}

// A whole number the writer would write as it stands (no fraction, within the slot's range).
template <typename T>
bool read_whole(const json& v, std::optional<T>& out) {
  // Unsigned comes first because is_number_integer holds for it too. With a 32-bit slot,
  // 3000000000 is above 2147483647 and is refused rather than cut down, while -5 goes on to the
  // signed branch.
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return false;
    out = static_cast<T>(v.get<std::uint64_t>());
    return true;
  }
  if (!v.is_number_integer()) return false;
  const std::int64_t n = v.get<std::int64_t>();
  if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(n);
  return true;
}

// A set optional text: present keys hold a text, never null (the writer leaves unset keys out).
bool read_set_text(const json& v, std::optional<std::string>& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool read_quoted_header(const json& v, QuotedHeaderRecord& q) {
  // With nothing required, a subset of the keys fits as long as it is in order, the empty object
  // included.
  bool exact = has_keys(v, {}, kQuotedHeaderKeys);
  if (!v.is_object()) return false;
  bool p;
  auto text = [&](const char* key, std::optional<std::string>& slot) {
    const json& x = member(v, key, p);
    if (p && !read_set_text(x, slot)) exact = false;
  };
  text("name", q.name);
  text("address", q.address);
  text("sent_text", q.sent_text);
  text("sent_local", q.sent_local);
  const json& offset = member(v, "sent_offset_minutes", p);
  if (p && !read_whole(offset, q.sent_offset_minutes)) exact = false;
  for (auto [key, list] : {std::pair{"to", &q.to}, std::pair{"cc", &q.cc}}) {
    const json& x = member(v, key, p);
    // An empty list is left out by the writer, so one stored is not its form.
    if (p && (!read_recipients(x, *list) || list->empty())) exact = false;
  }
  text("subject", q.subject);
  return exact;
}

}  // namespace

// The opening brace goes where out ends, with no indentation before it; depth governs the lines
// that follow. The field numbers are positions in kEventKeys, so a change to that table has to be
// matched here, in skip_written_event and in both JSON converters.
void append_event_json(std::string& out, const EventRecord& e, int depth) {
  // A record that did not fit the typed form is written from its stored text; its typed fields may
  // be partial and are ignored.
  if (e.is_verbatim()) {
    json_text::append_reindented(out, e.verbatim, depth);
    return;
  }
  const EventFrame& f = frame_for(depth);
  out.push_back('{');
  out += f.field[0];
  append_opt(out, e.id);
  out += f.field[1];
  append_string(out, e.subject);
  out += f.field[2];
  append_string(out, e.direction);
  out += f.field[3];
  out.push_back('{');
  out += f.party[0];
  append_opt(out, e.sender.name);
  out += f.party[1];
  append_opt(out, e.sender.address);
  out += f.close_record;
  out += f.field[4];
  append_recipients(out, e.to, f);
  out += f.field[5];
  append_recipients(out, e.cc, f);
  out += f.field[6];
  append_recipients(out, e.bcc, f);
  out += f.field[7];
  append_opt(out, e.sent_at);
  out += f.field[8];
  append_opt(out, e.received_at);
  out += f.field[9];
  append_opt(out, e.timestamp);
  out += f.field[10];
  append_attachments(out, e.attachments, f);
  out += f.field[11];
  out.push_back('{');
  out += f.threading[0];
  append_opt(out, e.threading.message_id);
  out += f.threading[1];
  append_opt(out, e.threading.in_reply_to);
  out += f.threading[2];
  append_opt(out, e.threading.references);
  out += f.threading[3];
  append_opt(out, e.threading.conversation_index);
  out += f.close_record;
  out += f.field[12];
  append_opt(out, e.body_snippet);
  out += f.field[13];
  append_string(out, e.source_mailbox);
  // From here on an unset value is left out with its key, in the order of kEventEvidenceKeys. The
  // fields above appear even when null or empty.
  if (e.sha256) {
    out += f.evidence[0];
    append_hex_or_string(out, *e.sha256);
  }
  if (e.md5) {
    out += f.evidence[1];
    append_hex_or_string(out, *e.md5);
  }
  if (e.duplicate_hash) {
    out += f.evidence[2];
    append_hex_or_string(out, *e.duplicate_hash);
  }
  if (e.control_number) {
    out += f.evidence[3];
    append_int(out, *e.control_number);
  }
  if (e.quoted_header) {
    out += f.evidence[4];
    append_quoted_header(out, *e.quoted_header, frame_for(depth + 1));
  }
  out += f.close_event;
}

namespace {

// The reading side of the frame above: each step consumes exactly what the writer appends.
struct WrittenReader {
  // Refers to the caller's own pointer, so progress made here shows in skip_written_event and its
  // caller, and setting that pointer back rewinds the reader.
  const char*& p;
  const char* end;

  // Leaves p in place on a mismatch, so callers can test for an optional key or a null and then
  // try something else. The length is compared before memcmp so that nothing past end is read.
  bool lit(std::string_view s) {
    if (static_cast<std::size_t>(end - p) < s.size() || std::memcmp(p, s.data(), s.size()) != 0)
      return false;
    p += s.size();
    return true;
  }
  bool lit(char c) {
    if (p == end || *p != c) return false;
    ++p;
    return true;
  }
  // A text value; non_empty tells whether it has content.
  bool text(bool* non_empty = nullptr, std::string_view* content = nullptr,
            bool* escaped = nullptr) {
    if (!lit('"')) return false;
    const char* start = p;
    bool esc;
    if (!json_text::skip_written_string(p, end, esc)) return false;
    // p is now past the closing quote: for an empty text p - start is 1, for ab it is 3 and the
    // content length 2. content points into the input and still has its escapes, which is what
    // escaped reports.
    if (non_empty) *non_empty = p - start > 1;
    if (content) *content = {start, static_cast<std::size_t>(p - 1 - start)};
    if (escaped) *escaped = esc;
    return true;
  }
  bool opt_text(bool* non_empty = nullptr) {
    if (lit("null")) {
      if (non_empty) *non_empty = false;
      return true;
    }
    return text(non_empty);
  }
  // The writer's own digits: no sign but "-", no leading zero, no "-0", within 64 bits.
  bool whole_number(std::int64_t min = std::numeric_limits<std::int64_t>::min(),
                    std::int64_t max = std::numeric_limits<std::int64_t>::max()) {
    const char* start = p;
    std::int64_t v;
    // from_chars takes no plus sign and stops at the first character that is no digit, so 1.5
    // yields 1 and the caller's next literal fails at the point. p moves only once the number is
    // accepted.
    auto r = std::from_chars(p, end, v);
    if (r.ec != std::errc() || r.ptr == p) return false;
    const char* digits = *start == '-' ? start + 1 : start;
    // 0 passes, with one digit and no sign. 007 fails on its three digits, and -0 fails because
    // digits has moved past the sign.
    if (*digits == '0' && (r.ptr - digits > 1 || digits != start)) return false;
    if (v < min || v > max) return false;
    p = r.ptr;
    return true;
  }
  template <typename Item>
  bool list(const EventFrame& f, bool* non_empty, Item&& item) {
    if (lit("[]")) {
      if (non_empty) *non_empty = false;
      return true;
    }
    if (!lit('[') || !lit(f.item_first)) return false;
    if (non_empty) *non_empty = true;
    while (true) {
      if (!item() || !lit(f.close_item)) return false;
      // item_next begins with a comma and close_list with a line break, so a failed test for
      // another item leaves p ready for the end of the list.
      if (lit(f.item_next)) continue;
      return lit(f.close_list);
    }
  }
};

}  // namespace

// Matches the text at p against the layout append_event_json gives typed fields at this depth. On
// true p stands after the closing brace. On false p may be anywhere in the event and facts may be
// half filled, so the caller has to discard both. facts.id points into the input and must not
// outlive it.
bool skip_written_event(const char*& p, const char* end, int depth, WrittenEventFacts& facts) {
  const EventFrame& f = frame_for(depth);
  WrittenReader r{p, end};
  auto recipient = [&] {
    return r.lit(f.recipient[0]) && r.text() && r.lit(f.recipient[1]) && r.text();
  };
  auto attachment = [&] {
    return r.lit(f.attachment[0]) && r.text() && r.lit(f.attachment[1]) &&
           (r.lit("null") || r.whole_number()) && (!r.lit(f.attachment_hash) || r.text());
  };
  // The keys after source_mailbox, each present or not, in order.
  auto evidence = [&] {
    // An absent key makes lit fail without moving p, and the step passes; a key that is there
    // needs a value of its kind after it.
    if (r.lit(f.evidence[0]) && !r.text()) return false;
    if (r.lit(f.evidence[1]) && !r.text()) return false;
    if (r.lit(f.evidence[2]) && !r.text()) return false;
    if (r.lit(f.evidence[3]) && !r.whole_number()) return false;
    if (!r.lit(f.evidence[4])) return true;
    // A header with nothing set has to be taken here, since the loop below insists on at least one
    // key.
    if (r.lit("{}")) return true;
    const EventFrame& inner = frame_for(depth + 1);
    auto inner_recipient = [&] {
      return r.lit(inner.recipient[0]) && r.text() && r.lit(inner.recipient[1]) && r.text();
    };
    if (!r.lit('{')) return false;
    bool first = true;
    for (std::size_t i = 0; i < std::size(kQuotedHeaderKeys); ++i) {
      // The comma may be consumed before the key turns out to be another one, so p goes back and
      // the next key sees the comma again. With just name and subject set, this happens six times
      // before subject matches.
      const char* at = p;
      if (!(first || r.lit(',')) || !r.lit(inner.quoted[i])) {
        p = at;
        continue;
      }
      first = false;
      bool ok;
      if (i == 4) {
        ok = r.whole_number(std::numeric_limits<std::int32_t>::min(),
                            std::numeric_limits<std::int32_t>::max());
      } else if (i == 5 || i == 6) {
        // An empty list is refused because the writer leaves it out together with its key.
        bool non_empty = false;
        ok = r.list(inner, &non_empty, inner_recipient) && non_empty;
      } else {
        ok = r.text();
      }
      if (!ok) return false;
    }
    return !first && r.lit(inner.close_event);
  };
  if (!r.lit('{') || !r.lit(f.field[0])) return false;
  if (r.lit("null")) {
    facts.has_id = false;
  } else {
    bool escaped;
    // facts.id is the raw text between the quotes, which for an id with escapes would differ from
    // the decoded id, so such an event is refused.
    if (!r.text(nullptr, &facts.id, &escaped) || escaped) return false;
    facts.has_id = true;
  }
  // Evaluation runs left to right, so this chain follows the writer's appends in order and stops
  // at the first difference. cc reports whether the list has an entry; the threading facts report
  // whether the text has content, with null counting as none.
  return r.lit(f.field[1]) && r.text() && r.lit(f.field[2]) && r.text() && r.lit(f.field[3]) &&
         r.lit('{') && r.lit(f.party[0]) && r.opt_text() && r.lit(f.party[1]) && r.opt_text() &&
         r.lit(f.close_record) && r.lit(f.field[4]) && r.list(f, nullptr, recipient) &&
         r.lit(f.field[5]) && r.list(f, &facts.cc, recipient) && r.lit(f.field[6]) &&
         r.list(f, nullptr, recipient) && r.lit(f.field[7]) && r.opt_text() && r.lit(f.field[8]) &&
         r.opt_text() && r.lit(f.field[9]) && r.opt_text() && r.lit(f.field[10]) &&
         r.list(f, nullptr, attachment) && r.lit(f.field[11]) && r.lit('{') &&
         r.lit(f.threading[0]) && r.opt_text(&facts.message_id) && r.lit(f.threading[1]) &&
         r.opt_text(&facts.in_reply_to) && r.lit(f.threading[2]) && r.opt_text() &&
         r.lit(f.threading[3]) && r.opt_text(&facts.conversation_index) && r.lit(f.close_record) &&
         r.lit(f.field[12]) && r.opt_text() && r.lit(f.field[13]) && r.text() && evidence() &&
         r.lit(f.close_event);
}

std::string event_json_text(const EventRecord& event) {
  std::string out;
  append_event_json(out, event, 0);
  return out;
}

json event_to_json(const EventRecord& e) {
  // Parsing the stored text gives the value back whole, including keys and types that have no
  // typed slot.
  if (e.is_verbatim()) return json_input::parse_ordered(e.verbatim, json_input::kAnySize);
  json attachments = json::array();
  for (const auto& a : e.attachments) {
    attachments.push_back(
        json{{"filename", a.filename}, {"size", a.size ? json(*a.size) : json(nullptr)}});
    // Added after the push so that without a hash the key is absent rather than null.
    if (a.sha256) attachments.back()["sha256"] = *a.sha256;
  }
  // ordered_json keeps insertion order and event_from_json compares that order with kEventKeys, so
  // a field moved here would make the value fail the check when read back. The same holds for the
  // optional keys added below.
  json out{
      {"id", opt_json(e.id)},
      {"subject", e.subject},
      {"direction", e.direction},
      {"sender", json{{"name", opt_json(e.sender.name)}, {"address", opt_json(e.sender.address)}}},
      {"to", recipients_json(e.to)},
      {"cc", recipients_json(e.cc)},
      {"bcc", recipients_json(e.bcc)},
      {"sent_at", opt_json(e.sent_at)},
      {"received_at", opt_json(e.received_at)},
      {"timestamp", opt_json(e.timestamp)},
      {"attachments", std::move(attachments)},
      {"threading", json{{"message_id", opt_json(e.threading.message_id)},
                         {"in_reply_to", opt_json(e.threading.in_reply_to)},
                         {"references", opt_json(e.threading.references)},
                         {"conversation_index", opt_json(e.threading.conversation_index)}}},
      {"body_snippet", opt_json(e.body_snippet)},
      {"source_mailbox", e.source_mailbox},
  };
  if (e.sha256) out["sha256"] = *e.sha256;
  if (e.md5) out["md5"] = *e.md5;
  if (e.duplicate_hash) out["duplicate_hash"] = *e.duplicate_hash;
  if (e.control_number) out["control_number"] = *e.control_number;
  if (e.quoted_header) out["quoted_header"] = quoted_header_json(*e.quoted_header);
  return out;
}

// A mismatch does not stop the reading: it clears exact, and the remaining fields are still filled
// where they can be. A value that is no object leaves the typed fields at their defaults and
// survives as verbatim text.
EventRecord event_from_json(const json& v) {
  EventRecord e;
  bool exact = has_keys(v, kEventKeys, kEventEvidenceKeys);
  if (v.is_object()) {
    bool p;
    auto opt_text = [&](const char* key, std::optional<std::string>& slot) {
      if (!read_opt_text(member(v, key, p), slot)) exact = false;
    };
    auto text = [&](const char* key, std::string& slot) {
      if (!read_text(member(v, key, p), slot)) exact = false;
    };
    opt_text("id", e.id);
    text("subject", e.subject);
    text("direction", e.direction);
    // A missing sender comes back as null, which fails the shape test and is then passed over by
    // the object test. threading is handled the same way.
    const json& sender = member(v, "sender", p);
    if (!has_exact_keys(sender, kPartyKeys)) exact = false;
    if (sender.is_object()) {
      if (!read_opt_text(member(sender, "name", p), e.sender.name)) exact = false;
      if (!read_opt_text(member(sender, "address", p), e.sender.address)) exact = false;
    }
    if (!read_recipients(member(v, "to", p), e.to)) exact = false;
    if (!read_recipients(member(v, "cc", p), e.cc)) exact = false;
    if (!read_recipients(member(v, "bcc", p), e.bcc)) exact = false;
    opt_text("sent_at", e.sent_at);
    opt_text("received_at", e.received_at);
    opt_text("timestamp", e.timestamp);
    if (!read_attachments(member(v, "attachments", p), e.attachments)) exact = false;
    const json& threading = member(v, "threading", p);
    if (!has_exact_keys(threading, kThreadingKeys)) exact = false;
    if (threading.is_object()) {
      if (!read_opt_text(member(threading, "message_id", p), e.threading.message_id)) exact = false;
      if (!read_opt_text(member(threading, "in_reply_to", p), e.threading.in_reply_to))
        exact = false;
      if (!read_opt_text(member(threading, "references", p), e.threading.references)) exact = false;
      if (!read_opt_text(member(threading, "conversation_index", p),
                         e.threading.conversation_index)) {
        exact = false;
      }
    }
    opt_text("body_snippet", e.body_snippet);
    text("source_mailbox", e.source_mailbox);
    auto set_text = [&](const char* key, std::optional<std::string>& slot) {
      // p separates an absent key, which is fine for these fields, from a stored null, which the
      // writer does not produce and which counts as a mismatch.
      const json& x = member(v, key, p);
      if (p && !read_set_text(x, slot)) exact = false;
    };
    set_text("sha256", e.sha256);
    set_text("md5", e.md5);
    set_text("duplicate_hash", e.duplicate_hash);
    const json& number = member(v, "control_number", p);
    if (p && !read_whole(number, e.control_number)) exact = false;
    const json& quoted = member(v, "quoted_header", p);
    if (p) {
      // The header is created just for an object, so another kind of value leaves it unset. One
      // with mismatches inside stays, partly filled.
      if (quoted.is_object()) {
        if (!read_quoted_header(quoted, e.quoted_header.emplace())) exact = false;
      } else {
        exact = false;
      }
    }
  }
  if (!exact) {
    // Kept at depth 0; append_event_json shifts it to the depth it is asked for. If the stored
    // subject is the number 5, e.subject gets no value from it, but this text keeps the 5 for the
    // next write.
    std::string text;
    json_text::append_value(text, v, 0);
    e.verbatim = std::move(text);
  }
  return e;
}

}  // namespace kivrel
