#include "storage/snapshot_document.h"

#include <simdjson.h>

#include "storage/event_json.h"
#include "storage/json_text.h"
#include "storage/snapshot_parse.h"

namespace kivrel {

namespace {

using json = nlohmann::ordered_json;
namespace dom = simdjson::dom;

// ---- the typed fast path: DOM element straight into the record ----
// Each reader returns false when the stored value is not exactly what the typed record holds;
// the event is then read again through the exact path.

bool get_text(dom::element el, std::string& out) {
  std::string_view s;
  if (el.get_string().get(s)) return false;
  out.assign(s);
  return true;
}

bool get_opt_text(dom::element el, std::optional<std::string>& out) {
  if (el.is_null()) return true;
  std::string_view s;
  if (el.get_string().get(s)) return false;
  out.emplace(s);
  return true;
}

template <std::size_t N, typename F>
bool for_exact_fields(dom::element el, const std::string_view (&keys)[N], F&& read) {
  dom::object obj;
  if (el.get_object().get(obj)) return false;
  std::size_t i = 0;
  for (dom::key_value_pair kv : obj) {
    if (i == N || kv.key != keys[i]) return false;
    if (!read(i, kv.value)) return false;
    ++i;
  }
  return i == N;
}

constexpr std::string_view kEventKeys[] = {
    "id",          "subject",   "direction",    "sender",        "to",
    "cc",          "bcc",       "sent_at",      "received_at",   "timestamp",
    "attachments", "threading", "body_snippet", "source_mailbox"};
constexpr std::string_view kPartyKeys[] = {"name", "address"};
constexpr std::string_view kAttachmentKeys[] = {"filename", "size"};
constexpr std::string_view kThreadingKeys[] = {"message_id", "in_reply_to", "references",
                                               "conversation_index"};

bool get_recipients(dom::element el, std::vector<RecipientRecord>& out) {
  dom::array arr;
  if (el.get_array().get(arr)) return false;
  out.reserve(arr.size());
  for (dom::element item : arr) {
    RecipientRecord& r = out.emplace_back();
    if (!for_exact_fields(item, kPartyKeys, [&](std::size_t i, dom::element v) {
          return get_text(v, i == 0 ? r.name : r.address);
        })) {
      return false;
    }
  }
  return true;
}

bool get_attachments(dom::element el, std::vector<AttachmentRecord>& out) {
  dom::array arr;
  if (el.get_array().get(arr)) return false;
  out.reserve(arr.size());
  for (dom::element item : arr) {
    AttachmentRecord& a = out.emplace_back();
    if (!for_exact_fields(item, kAttachmentKeys, [&](std::size_t i, dom::element v) {
          if (i == 0) return get_text(v, a.filename);
          if (v.is_null()) return true;
          if (v.type() != dom::element_type::INT64) return false;
          a.size = int64_t(v);
          return true;
        })) {
      return false;
    }
  }
  return true;
}

bool get_event(dom::element el, EventRecord& e) {
  return for_exact_fields(el, kEventKeys, [&](std::size_t i, dom::element v) {
    switch (i) {
      case 0:
        return get_opt_text(v, e.id);
      case 1:
        return get_text(v, e.subject);
      case 2:
        return get_text(v, e.direction);
      case 3:
        return for_exact_fields(v, kPartyKeys, [&](std::size_t j, dom::element w) {
          return get_opt_text(w, j == 0 ? e.sender.name : e.sender.address);
        });
      case 4:
        return get_recipients(v, e.to);
      case 5:
        return get_recipients(v, e.cc);
      case 6:
        return get_recipients(v, e.bcc);
      case 7:
        return get_opt_text(v, e.sent_at);
      case 8:
        return get_opt_text(v, e.received_at);
      case 9:
        return get_opt_text(v, e.timestamp);
      case 10:
        return get_attachments(v, e.attachments);
      case 11:
        return for_exact_fields(v, kThreadingKeys, [&](std::size_t j, dom::element w) {
          std::optional<std::string>* slots[] = {&e.threading.message_id, &e.threading.in_reply_to,
                                                 &e.threading.references,
                                                 &e.threading.conversation_index};
          return get_opt_text(w, *slots[j]);
        });
      case 12:
        return get_opt_text(v, e.body_snippet);
      case 13:
        return get_text(v, e.source_mailbox);
    }
    return false;
  });
}

json to_nlohmann(dom::element el) {
  return json::parse(simdjson::to_string(el));
}

EventRecord read_event(dom::element el) {
  EventRecord e;
  if (get_event(el, e)) return e;
  return event_from_json(to_nlohmann(el));
}

SnapshotParseResult read_events(dom::array arr, SnapshotParseResult result) {
  result.document.events.reserve(arr.size());
  for (dom::element item : arr) result.document.events.push_back(read_event(item));
  return result;
}

SnapshotParseResult parse_document(simdjson::simdjson_result<dom::element> parsed) {
  SnapshotParseResult result;
  dom::element root;
  if (auto err = std::move(parsed).get(root)) {
    result.status = SnapshotParseStatus::kNotJson;
    result.error = simdjson::error_message(err);
    return result;
  }
  try {
    if (root.is_array()) {
      result.document.bare_array = true;
      return read_events(dom::array(root), std::move(result));
    }
    dom::object obj;
    if (root.get_object().get(obj)) {
      result.status = SnapshotParseStatus::kUnexpectedFormat;
      result.error = "top level is neither an object nor an array";
      return result;
    }
    dom::element metadata;
    if (!obj["export_metadata"].get(metadata))
      result.document.export_metadata = to_nlohmann(metadata);
    dom::element events;
    if (obj["events"].get(events)) return result;  // absent: no events
    dom::array arr;
    if (events.get_array().get(arr)) {
      result.status = SnapshotParseStatus::kUnexpectedFormat;
      result.error = "'events' is not an array";
      return result;
    }
    return read_events(arr, std::move(result));
  } catch (const std::exception& e) {
    // simdjson validated the text already; a failure here is nlohmann disagreeing on a value.
    result = SnapshotParseResult{};
    result.status = SnapshotParseStatus::kNotJson;
    result.error = e.what();
    return result;
  }
}

}  // namespace

json export_metadata_json(const ExportMetadata& m) {
  return json{{"version", m.version},
              {"export_time", m.export_time},
              {"last_incremental_refresh", m.last_incremental_refresh},
              {"is_incremental", m.is_incremental},
              {"days_back", m.days_back},
              {"total_events", m.total_events},
              {"new_emails_this_refresh", m.new_emails_this_refresh},
              {"skipped_folders", m.skipped_folders},
              {"source_mailbox", m.source_mailbox},
              {"features", m.features}};
}

std::string SnapshotDocument::export_version() const {
  if (bare_array) return "old";
  if (export_metadata.is_object()) {
    auto it = export_metadata.find("version");
    if (it != export_metadata.end() && it->is_string()) return it->get<std::string>();
  }
  return "unknown";
}

std::string serialize_snapshot(const SnapshotDocument& document) {
  std::string out;
  // Serialised events run a little under 2 KB each; one reservation avoids regrowth copies.
  out.reserve(4096 + document.events.size() * 2048);
  auto append_events = [&](int depth) {
    if (document.events.empty()) {
      out += "[]";
      return;
    }
    out.push_back('[');
    for (std::size_t i = 0; i < document.events.size(); ++i) {
      if (i) out.push_back(',');
      json_text::append_newline_indent(out, depth + 1);
      append_event_json(out, document.events[i], depth + 1);
    }
    json_text::append_newline_indent(out, depth);
    out.push_back(']');
  };
  if (document.bare_array) {
    append_events(0);
    return out;
  }
  out += "{\n  \"export_metadata\": ";
  json_text::append_value(out, document.export_metadata, 1);
  out += ",\n  \"events\": ";
  append_events(1);
  out += "\n}";
  return out;
}

SnapshotParseResult parse_snapshot(std::string_view text) {
  dom::parser parser;
  return parse_document(parser.parse(text.data(), text.size(), true));
}

SnapshotParseResult parse_snapshot_padded(std::string_view text) {
  dom::parser parser;
  return parse_document(parser.parse(text.data(), text.size(), false));
}

bool is_json_text(std::string_view text, bool padded) {
  // Quick refusal for encrypted blobs: JSON text starts with one of these after white space.
  std::size_t i = text.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos) return false;
  if (std::string_view("{[\"-0123456789tfn").find(text[i]) == std::string_view::npos) return false;
  dom::parser parser;
  dom::element root;
  return !parser.parse(text.data(), text.size(), !padded).get(root);
}

}  // namespace kivrel
