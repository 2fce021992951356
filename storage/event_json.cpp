#include "storage/event_json.h"

#include <charconv>
#include <limits>

#include "storage/json_text.h"

namespace kivrel {

namespace {

using json = nlohmann::ordered_json;
using json_text::append_newline_indent;
using json_text::append_string;

// ---- typed record to text ----

void append_key(std::string& out, std::string_view key, int depth, bool first) {
  if (!first) out.push_back(',');
  append_newline_indent(out, depth);
  out.push_back('"');
  out.append(key);  // keys are fixed ASCII names
  out += "\": ";
}

void append_opt(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    append_string(out, *s);
  } else {
    out += "null";
  }
}

void append_recipients(std::string& out, const std::vector<RecipientRecord>& list, int depth) {
  if (list.empty()) {
    out += "[]";
    return;
  }
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    append_newline_indent(out, depth + 1);
    out.push_back('{');
    append_key(out, "name", depth + 2, true);
    append_string(out, list[i].name);
    append_key(out, "address", depth + 2, false);
    append_string(out, list[i].address);
    append_newline_indent(out, depth + 1);
    out.push_back('}');
  }
  append_newline_indent(out, depth);
  out.push_back(']');
}

void append_attachments(std::string& out, const std::vector<AttachmentRecord>& list, int depth) {
  if (list.empty()) {
    out += "[]";
    return;
  }
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    append_newline_indent(out, depth + 1);
    out.push_back('{');
    append_key(out, "filename", depth + 2, true);
    append_string(out, list[i].filename);
    append_key(out, "size", depth + 2, false);
    if (list[i].size) {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, *list[i].size);
      out.append(buf, r.ptr);
    } else {
      out += "null";
    }
    append_newline_indent(out, depth + 1);
    out.push_back('}');
  }
  append_newline_indent(out, depth);
  out.push_back(']');
}

// ---- JSON value to typed record ----

json opt_json(const std::optional<std::string>& s) {
  return s ? json(*s) : json(nullptr);
}

json recipients_json(const std::vector<RecipientRecord>& list) {
  json a = json::array();
  for (const auto& r : list) a.push_back(json{{"name", r.name}, {"address", r.address}});
  return a;
}

// Reads the value into the typed slot; false when the stored value is not of the slot's type
// (the slot then keeps its empty state).
bool read_text(const json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool read_opt_text(const json& v, std::optional<std::string>& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

template <std::size_t N>
bool has_exact_keys(const json& v, const std::string_view (&keys)[N]) {
  if (!v.is_object() || v.size() != N) return false;
  std::size_t i = 0;
  for (const auto& [key, item] : v.items()) {
    (void)item;
    if (key != keys[i++]) return false;
  }
  return true;
}

constexpr std::string_view kEventKeys[] = {
    "id",          "subject",   "direction",    "sender",        "to",
    "cc",          "bcc",       "sent_at",      "received_at",   "timestamp",
    "attachments", "threading", "body_snippet", "source_mailbox"};
constexpr std::string_view kPartyKeys[] = {"name", "address"};
constexpr std::string_view kAttachmentKeys[] = {"filename", "size"};
constexpr std::string_view kThreadingKeys[] = {"message_id", "in_reply_to", "references",
                                               "conversation_index"};

const json& member(const json& obj, const char* key, bool& present) {
  static const json kNull;
  auto it = obj.find(key);
  present = it != obj.end();
  return present ? *it : kNull;
}

bool read_recipients(const json& v, std::vector<RecipientRecord>& out) {
  if (!v.is_array()) return false;
  bool exact = true;
  for (const auto& item : v) {
    if (!has_exact_keys(item, kPartyKeys)) exact = false;
    if (!item.is_object()) continue;
    RecipientRecord r;
    bool p;
    if (!read_text(member(item, "name", p), r.name)) exact = false;
    if (!read_text(member(item, "address", p), r.address)) exact = false;
    out.push_back(std::move(r));
  }
  return exact;
}

bool read_attachments(const json& v, std::vector<AttachmentRecord>& out) {
  if (!v.is_array()) return false;
  bool exact = true;
  for (const auto& item : v) {
    if (!has_exact_keys(item, kAttachmentKeys)) exact = false;
    if (!item.is_object()) continue;
    AttachmentRecord a;
    bool p;
    if (!read_text(member(item, "filename", p), a.filename)) exact = false;
    const json& size = member(item, "size", p);
    if (size.is_number_integer() &&
        (size.is_number_unsigned()
             ? size.get<std::uint64_t>() <=
                   static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             : true)) {
      a.size = size.get<std::int64_t>();
    } else if (!size.is_null()) {
      exact = false;
    }
    out.push_back(std::move(a));
  }
  return exact;
}

}  // namespace

void append_event_json(std::string& out, const EventRecord& e, int depth) {
  if (e.is_verbatim()) {
    json_text::append_reindented(out, e.verbatim, depth);
    return;
  }
  const int d = depth + 1;
  out.push_back('{');
  append_key(out, "id", d, true);
  append_opt(out, e.id);
  append_key(out, "subject", d, false);
  append_string(out, e.subject);
  append_key(out, "direction", d, false);
  append_string(out, e.direction);
  append_key(out, "sender", d, false);
  out.push_back('{');
  append_key(out, "name", d + 1, true);
  append_opt(out, e.sender.name);
  append_key(out, "address", d + 1, false);
  append_opt(out, e.sender.address);
  append_newline_indent(out, d);
  out.push_back('}');
  append_key(out, "to", d, false);
  append_recipients(out, e.to, d);
  append_key(out, "cc", d, false);
  append_recipients(out, e.cc, d);
  append_key(out, "bcc", d, false);
  append_recipients(out, e.bcc, d);
  append_key(out, "sent_at", d, false);
  append_opt(out, e.sent_at);
  append_key(out, "received_at", d, false);
  append_opt(out, e.received_at);
  append_key(out, "timestamp", d, false);
  append_opt(out, e.timestamp);
  append_key(out, "attachments", d, false);
  append_attachments(out, e.attachments, d);
  append_key(out, "threading", d, false);
  out.push_back('{');
  append_key(out, "message_id", d + 1, true);
  append_opt(out, e.threading.message_id);
  append_key(out, "in_reply_to", d + 1, false);
  append_opt(out, e.threading.in_reply_to);
  append_key(out, "references", d + 1, false);
  append_opt(out, e.threading.references);
  append_key(out, "conversation_index", d + 1, false);
  append_opt(out, e.threading.conversation_index);
  append_newline_indent(out, d);
  out.push_back('}');
  append_key(out, "body_snippet", d, false);
  append_opt(out, e.body_snippet);
  append_key(out, "source_mailbox", d, false);
  append_string(out, e.source_mailbox);
  append_newline_indent(out, depth);
  out.push_back('}');
}

std::string event_json_text(const EventRecord& event) {
  std::string out;
  append_event_json(out, event, 0);
  return out;
}

json event_to_json(const EventRecord& e) {
  if (e.is_verbatim()) return json::parse(e.verbatim);
  json attachments = json::array();
  for (const auto& a : e.attachments) {
    attachments.push_back(
        json{{"filename", a.filename}, {"size", a.size ? json(*a.size) : json(nullptr)}});
  }
  return json{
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
}

EventRecord event_from_json(const json& v) {
  EventRecord e;
  bool exact = has_exact_keys(v, kEventKeys);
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
  }
  if (!exact) {
    std::string text;
    json_text::append_value(text, v, 0);
    e.verbatim = std::move(text);
  }
  return e;
}

}  // namespace kivrel
