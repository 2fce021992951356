#include "storage/snapshot_document.h"

#include <simdjson.h>

#include <algorithm>
#include <exception>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "storage/event_json.h"
#include "storage/event_keys.h"
#include "storage/json_text.h"
#include "storage/snapshot_buffers.h"

namespace kivrel {

namespace {

using json = nlohmann::ordered_json;
namespace od = simdjson::ondemand;

// ---- the typed fast path: on-demand values straight into the record ----
// Each reader returns false when the stored value is not exactly what the typed record holds;
// the event's text is then read again through the exact path. A type mismatch leaves the
// on-demand iterator usable, so the event's raw text can still be taken afterwards.

enum class Token { kString, kNull, kOther };

// The value's token with the trailing white space the parser includes.
std::string_view token_of(od::value& v) {
  std::string_view tok = v.raw_json_token();
  while (!tok.empty() &&
         (tok.back() == ' ' || tok.back() == '\n' || tok.back() == '\r' || tok.back() == '\t')) {
    tok.remove_suffix(1);
  }
  return tok;
}

Token kind_of(std::string_view tok) {
  if (tok.size() >= 2 && tok.front() == '"' && tok.back() == '"') return Token::kString;
  if (tok == "null") return Token::kNull;
  return Token::kOther;
}

// Strings without escapes, nearly all of them, are copied from the input as they stand.
bool take_string(od::value& v, std::string_view tok, std::string& out) {
  std::string_view content = tok.substr(1, tok.size() - 2);
  if (content.find('\\') == std::string_view::npos) {
    out.assign(content);
    return true;
  }
  std::string_view unescaped;
  if (v.get_string().get(unescaped)) return false;
  out.assign(unescaped);
  return true;
}

bool get_text(od::value v, std::string& out) {
  std::string_view tok = token_of(v);
  return kind_of(tok) == Token::kString && take_string(v, tok, out);
}

bool get_opt_text(od::value v, std::optional<std::string>& out) {
  std::string_view tok = token_of(v);
  switch (kind_of(tok)) {
    case Token::kNull:
      return true;
    case Token::kString:
      return take_string(v, tok, out.emplace());
    case Token::kOther:
      return false;
  }
  return false;
}

// Iterates the object's fields, which must be exactly keys, in order.
template <std::size_t N, typename F>
bool for_exact_fields(od::object obj, const std::string_view (&keys)[N], F&& read) {
  std::size_t i = 0;
  for (auto field_result : obj) {
    od::field field;
    if (std::move(field_result).get(field)) return false;
    if (i == N || !field.key().unsafe_is_equal(keys[i])) return false;
    if (!read(i, field.value())) return false;
    ++i;
  }
  return i == N;
}

template <std::size_t N, typename F>
bool for_exact_fields(od::value v, const std::string_view (&keys)[N], F&& read) {
  od::object obj;
  if (v.get_object().get(obj)) return false;
  return for_exact_fields(obj, keys, std::forward<F>(read));
}

template <typename T, typename F>
bool get_records(od::value v, std::vector<T>& out, F&& read_one) {
  od::array arr;
  if (v.get_array().get(arr)) return false;
  for (auto item_result : arr) {
    od::value item;
    if (std::move(item_result).get(item)) return false;
    if (!read_one(item, out.emplace_back())) return false;
  }
  return true;
}

bool get_recipient(od::value v, RecipientRecord& r) {
  return for_exact_fields(v, kPartyKeys, [&](std::size_t i, od::value w) {
    return get_text(w, i == 0 ? r.name : r.address);
  });
}

bool get_attachment(od::value v, AttachmentRecord& a) {
  return for_exact_fields(v, kAttachmentKeys, [&](std::size_t i, od::value w) {
    if (i == 0) return get_text(w, a.filename);
    std::string_view tok = token_of(w);
    if (tok == "null") return true;
    // Whole numbers only: a fraction or exponent is kept as stored through the exact path.
    if (tok.find_first_of(".eE") != std::string_view::npos) return false;
    std::int64_t size;
    if (w.get_int64().get(size)) return false;
    a.size = size;
    return true;
  });
}

bool get_event(od::object obj, EventRecord& e) {
  return for_exact_fields(obj, kEventKeys, [&](std::size_t i, od::value v) {
    switch (i) {
      case 0:
        return get_opt_text(v, e.id);
      case 1:
        return get_text(v, e.subject);
      case 2:
        return get_text(v, e.direction);
      case 3:
        return for_exact_fields(v, kPartyKeys, [&](std::size_t j, od::value w) {
          return get_opt_text(w, j == 0 ? e.sender.name : e.sender.address);
        });
      case 4:
        return get_records(v, e.to, get_recipient);
      case 5:
        return get_records(v, e.cc, get_recipient);
      case 6:
        return get_records(v, e.bcc, get_recipient);
      case 7:
        return get_opt_text(v, e.sent_at);
      case 8:
        return get_opt_text(v, e.received_at);
      case 9:
        return get_opt_text(v, e.timestamp);
      case 10:
        return get_records(v, e.attachments, get_attachment);
      case 11:
        return for_exact_fields(v, kThreadingKeys, [&](std::size_t j, od::value w) {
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

// The whole value's JSON text as it stands in the input; consumes the value.
simdjson::error_code raw_text(od::value v, std::string_view& out) {
  od::json_type type;
  if (auto err = v.type().get(type)) return err;
  if (type == od::json_type::object) {
    od::object obj;
    if (auto err = v.get_object().get(obj)) return err;
    return obj.raw_json().get(out);
  }
  if (type == od::json_type::array) {
    od::array arr;
    if (auto err = v.get_array().get(arr)) return err;
    return arr.raw_json().get(out);
  }
  out = token_of(v);
  return simdjson::SUCCESS;
}

struct ParseFailure {
  simdjson::error_code code;
};

void check(simdjson::error_code err) {
  if (err) throw ParseFailure{err};
}

struct TooDeep {};

// Every value that leaves the typed path is read and later written by code that walks it
// recursively, so its nesting is bounded first.
json parse_bounded(std::string_view text) {
  if (json_text::nests_deeper_than(text, json_text::kMaxNesting)) throw TooDeep{};
  return json::parse(text);
}

// Reads the event into e, which is freshly constructed in its final place.
void read_event(od::value v, EventRecord& e) {
  od::json_type type;
  check(v.type().get(type));
  if (type == od::json_type::object) {
    od::object obj;
    check(v.get_object().get(obj));
    if (get_event(obj, e)) return;
    // The exact path: the object's text from its start, whatever was read of it so far.
    std::string_view text;
    check(obj.raw_json().get(text));
    e = event_from_json(parse_bounded(text));
    return;
  }
  std::string_view text;
  check(raw_text(v, text));
  e = event_from_json(parse_bounded(text));
}

// Thrown when the events cannot be read in slices; the whole text is then read again in one
// pass, so that results and error messages are exactly those of that pass.
struct ReadInOnePass {};

// Below this size the text is read in one pass: slicing would not pay for its threads.
constexpr std::size_t kSlicedReadMinText = std::size_t{1} << 20;
constexpr std::size_t kEventsPerSlice = 1024;

// Reads each event's text as a document of its own, in slices on several threads. The texts
// lie in the input, so the input's remaining bytes and padding serve as their padding. whole:
// each text must be one value and nothing more (texts cut by layout rather than by a parse).
void read_event_texts(const std::vector<std::string_view>& texts, std::vector<EventRecord>& events,
                      const char* input_end, bool whole = false) {
  events.resize(texts.size());
  const unsigned cores = std::thread::hardware_concurrency();
  const std::size_t slices = std::max<std::size_t>(
      1, std::min<std::size_t>({cores ? cores : 1, 16, texts.size() / kEventsPerSlice}));
  const std::size_t per = (texts.size() + slices - 1) / slices;
  std::vector<char> failed(slices, 0);
  auto read_slice = [&](std::size_t k) {
    try {
      od::parser parser;
      const std::size_t from = k * per, to = std::min(texts.size(), from + per);
      for (std::size_t i = from; i < to; ++i) {
        const std::string_view t = texts[i];
        const auto capacity =
            static_cast<std::size_t>(input_end - t.data()) + simdjson::SIMDJSON_PADDING;
        od::document doc;
        check(parser.iterate(simdjson::padded_string_view(t.data(), t.size(), capacity)).get(doc));
        od::value v;
        check(doc.get_value().get(v));
        read_event(v, events[i]);
        const char* rest = nullptr;
        if (whole && !doc.current_location().get(rest)) throw ReadInOnePass{};
      }
    } catch (...) {
      failed[k] = 1;
    }
  };
  run_parts(slices, read_slice);
  if (std::find(failed.begin(), failed.end(), 1) != failed.end()) throw ReadInOnePass{};
}

void read_events(od::array arr, std::vector<EventRecord>& events, std::string_view input,
                 bool sliced) {
  if (sliced && input.size() >= kSlicedReadMinText) {
    // First pass: each event's text, skipped over on the structure already indexed.
    std::vector<std::string_view> texts;
    texts.reserve(input.size() / 512 + 16);
    for (auto item_result : arr) {
      od::value item;
      od::object obj;
      std::string_view text;
      if (std::move(item_result).get(item) || item.get_object().get(obj) ||
          obj.raw_json().get(text)) {
        throw ReadInOnePass{};
      }
      texts.push_back(text);
    }
    read_event_texts(texts, events, input.data() + input.size());
    return;
  }
  // No event serialises to less than about 600 bytes, so this is an upper bound; unused
  // capacity is never touched and costs address space only.
  events.reserve(input.size() / 512 + 16);
  for (auto item_result : arr) {
    od::value item;
    check(std::move(item_result).get(item));
    read_event(item, events.emplace_back());
  }
}

// ---- the writer's own layout, cut into events without parsing the whole text first ----
// The writer puts the metadata right after kLayoutHead and each event on a line of its own,
// indented four spaces, with ",\n    " before the next. Texts hold no raw line breaks and
// deeper lines are indented further, so in that layout ",\n    " followed by anything but a
// blank lies between two events and nowhere else. Each piece is then read as a document of
// its own, on several threads, exactly as the one-pass reading reads each event. A text laid
// out in any other way, or a piece that is not one whole object, is read by the one pass,
// whose results and errors decide.
constexpr std::string_view kLayoutHead = "{\n  \"export_metadata\": ";
constexpr std::string_view kLayoutEvents = ",\n  \"events\": [\n    ";
constexpr std::string_view kLayoutBetween = ",\n    ";
constexpr std::string_view kLayoutTail = "\n  ]\n}";

// Where each event's text starts and ends, cut on several threads; false when a piece does
// not start with '{' and end with '}'.
bool cut_written_events(std::string_view region, std::vector<std::string_view>& texts) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t parts = std::clamp<std::size_t>(region.size() >> 22, 1, std::min(cores, 16u));
  // Part k holds the separators that begin in its share of the region.
  std::vector<std::vector<std::size_t>> cuts(parts);
  auto find = [&](std::size_t k) {
    const std::size_t from = region.size() * k / parts, to = region.size() * (k + 1) / parts;
    for (std::size_t at = region.find(kLayoutBetween, from); at < to;
         at = region.find(kLayoutBetween, at + 1)) {
      const std::size_t next = at + kLayoutBetween.size();
      if (next < region.size() && region[next] != ' ') cuts[k].push_back(at);
    }
  };
  run_parts(parts, find);
  std::size_t count = 1;
  for (const auto& c : cuts) count += c.size();
  texts.reserve(count);
  std::size_t start = 0;
  auto add = [&](std::size_t end) {
    const std::string_view t = region.substr(start, end - start);
    if (t.size() < 2 || t.front() != '{' || t.back() != '}') return false;
    texts.push_back(t);
    return true;
  };
  for (const auto& c : cuts) {
    for (std::size_t at : c) {
      if (!add(at)) return false;
      start = at + kLayoutBetween.size();
    }
  }
  return add(region.size());
}

// The reading of a text in the writer's layout; false when the one pass must read it.
bool read_written_layout(std::string_view input, SnapshotDocument& document) {
  if (!input.starts_with(kLayoutHead) || !input.ends_with(kLayoutTail)) return false;
  const std::size_t key = input.find(kLayoutEvents, kLayoutHead.size());
  if (key == std::string_view::npos) return false;
  const std::size_t first = key + kLayoutEvents.size();
  if (first > input.size() - kLayoutTail.size()) return false;
  try {
    document.export_metadata =
        parse_bounded(input.substr(kLayoutHead.size(), key - kLayoutHead.size()));
    std::vector<std::string_view> texts;
    if (!cut_written_events(input.substr(first, input.size() - kLayoutTail.size() - first), texts))
      return false;
    read_event_texts(texts, document.events, input.data() + input.size(), true);
    return true;
  } catch (...) {
    return false;
  }
}

SnapshotParseResult parse_document(od::parser& parser, simdjson::padded_string_view input,
                                   bool sliced = true) {
  SnapshotParseResult result;
  if (sliced && input.size() >= kSlicedReadMinText) {
    if (read_written_layout(input, result.document)) return result;
    result = {};
  }
  try {
    od::document doc;
    check(parser.iterate(input).get(doc));
    od::json_type type;
    check(doc.type().get(type));
    if (type == od::json_type::array) {
      result.document.bare_array = true;
      od::array arr;
      check(doc.get_array().get(arr));
      read_events(arr, result.document.events, input, sliced);
    } else if (type == od::json_type::object) {
      od::object obj;
      check(doc.get_object().get(obj));
      for (auto field_result : obj) {
        od::field field;
        check(std::move(field_result).get(field));
        std::string_view key;
        check(field.unescaped_key().get(key));
        if (key == "export_metadata") {
          std::string_view text;
          check(raw_text(field.value(), text));
          result.document.export_metadata = parse_bounded(text);
        } else if (key == "events") {
          od::array arr;
          if (field.value().get_array().get(arr)) {
            result = {};
            result.status = SnapshotParseStatus::kUnexpectedFormat;
            result.error = "'events' is not an array";
            return result;
          }
          result.document.events.clear();
          read_events(arr, result.document.events, input, sliced);
        } else {
          std::string_view skipped;
          check(raw_text(field.value(), skipped));  // validates what it skips
        }
      }
    } else {
      std::string_view scalar;
      check(doc.raw_json_token().get(scalar));
      const json value = json::parse(scalar);  // must still be valid JSON to count as such
      (void)value;
      result.status = SnapshotParseStatus::kUnexpectedFormat;
      result.error = "top level is neither an object nor an array";
      return result;
    }
    const char* rest = nullptr;
    if (!doc.current_location().get(rest)) check(simdjson::TRAILING_CONTENT);
  } catch (const ReadInOnePass&) {
    od::parser one_pass;
    return parse_document(one_pass, input, false);
  } catch (const ParseFailure& f) {
    result = {};
    result.status = SnapshotParseStatus::kNotJson;
    result.error = simdjson::error_message(f.code);
  } catch (const TooDeep&) {
    result = {};
    result.status = SnapshotParseStatus::kTooDeep;
    result.error =
        "JSON nested more than " + std::to_string(json_text::kMaxNesting) + " levels deep";
  } catch (const json::exception& e) {
    result = {};
    result.status = SnapshotParseStatus::kNotJson;
    result.error = e.what();
  }
  return result;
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

namespace {

// An upper estimate of an event's serialised size: its texts plus the fixed frame of keys and
// indentation (about 560 bytes at depth 2), recipients and attachments about 80 each.
std::size_t estimated_size(const EventRecord& e) {
  if (e.is_verbatim()) return e.verbatim.size() + e.verbatim.size() / 4 + 64;
  auto len = [](const std::optional<std::string>& s) { return s ? s->size() : 0; };
  std::size_t n = 640 + e.subject.size() + e.direction.size() + e.source_mailbox.size() +
                  len(e.id) + len(e.sender.name) + len(e.sender.address) + len(e.sent_at) +
                  len(e.received_at) + len(e.timestamp) + len(e.body_snippet) +
                  len(e.threading.message_id) + len(e.threading.in_reply_to) +
                  len(e.threading.references) + len(e.threading.conversation_index);
  for (const auto* list : {&e.to, &e.cc, &e.bcc}) {
    for (const auto& r : *list) n += 96 + r.name.size() + r.address.size();
  }
  for (const auto& a : e.attachments) n += 96 + a.filename.size();
  return n + n / 16;  // escapes
}

}  // namespace

// Events serialise independently, so a large list is built in slices on several threads and
// joined in order.
void append_event_lines(std::string& out, std::span<const EventRecord> events, int depth,
                        bool after_items) {
  auto slice = [&](std::string& s, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      if (i || after_items) s.push_back(',');
      json_text::append_newline_indent(s, depth + 1);
      append_event_json(s, events[i], depth + 1);
    }
  };
  constexpr std::size_t kPerSlice = 2048;
  const unsigned cores = std::thread::hardware_concurrency();
  const std::size_t slices =
      std::min<std::size_t>({cores ? cores : 1, 16, events.size() / kPerSlice});
  if (slices < 2) {
    slice(out, 0, events.size());
    return;
  }
  const std::size_t per = (events.size() + slices - 1) / slices;
  std::vector<std::string> pieces(slices);
  std::vector<std::exception_ptr> failures(slices);
  auto build = [&](std::size_t k) {
    try {
      const std::size_t from = k * per, to = std::min(events.size(), from + per);
      std::size_t estimate = 0;
      for (std::size_t i = from; i < to; ++i) estimate += estimated_size(events[i]);
      pieces[k].reserve(estimate);
      slice(pieces[k], from, to);
    } catch (...) {
      failures[k] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(slices - 1);
  for (std::size_t k = 1; k < slices; ++k) {
    try {
      threads.emplace_back(build, k);
    } catch (const std::system_error&) {
      build(k);  // no thread to spare: built here instead
    }
  }
  slice(out, 0, std::min(events.size(), per));
  for (auto& t : threads) t.join();
  for (auto& f : failures)
    if (f) std::rethrow_exception(f);
  for (std::size_t k = 1; k < slices; ++k) {
    out += pieces[k];
    std::string().swap(pieces[k]);
  }
}

void append_serialized_snapshot(std::string& out, const SnapshotDocument& document,
                                std::size_t spare) {
  std::size_t estimate = 4096 + spare;
  for (const EventRecord& e : document.events) estimate += estimated_size(e);
  out.reserve(out.size() + estimate);
  auto append_events = [&](int depth) {
    if (document.events.empty()) {
      out += "[]";
      return;
    }
    out.push_back('[');
    append_event_lines(out, document.events, depth);
    json_text::append_newline_indent(out, depth);
    out.push_back(']');
  };
  if (document.bare_array) {
    append_events(0);
    return;
  }
  out += "{\n  \"export_metadata\": ";
  json_text::append_value(out, document.export_metadata, 1);
  out += ",\n  \"events\": ";
  append_events(1);
  out += "\n}";
}

std::string serialize_snapshot(const SnapshotDocument& document) {
  std::string out;
  append_serialized_snapshot(out, document, 0);
  return out;
}

std::optional<std::size_t> count_snapshot_text(std::string_view text, std::string& error) {
  try {
    od::parser parser;
    od::document doc;
    check(parser
              .iterate(simdjson::padded_string_view(text.data(), text.size(),
                                                    text.size() + simdjson::SIMDJSON_PADDING))
              .get(doc));
    od::json_type type;
    check(doc.type().get(type));
    std::size_t count = 0;
    if (type == od::json_type::array) {
      od::array arr;
      check(doc.get_array().get(arr));
      check(arr.count_elements().get(count));
    } else if (type == od::json_type::object) {
      od::object obj;
      check(doc.get_object().get(obj));
      od::value events;
      auto found = obj.find_field_unordered("events");
      if (found.error() == simdjson::NO_SUCH_FIELD) return 0;
      check(std::move(found).get(events));
      od::array arr;
      if (events.get_array().get(arr)) {
        error = "'events' is not an array";
        return std::nullopt;
      }
      check(arr.count_elements().get(count));
    } else {
      error = "top level is neither an object nor an array";
      return std::nullopt;
    }
    return count;
  } catch (const ParseFailure& f) {
    error = simdjson::error_message(f.code);
    return std::nullopt;
  }
}

bool read_event_text(std::string_view text, const char* input_end, EventRecord& event) {
  try {
    if (!text.starts_with('{') && !text.starts_with('[')) {
      // A scalar, which the on-demand parser does not take as a document's value.
      event = event_from_json(parse_bounded(text));
      return true;
    }
    od::parser parser;
    const auto capacity =
        static_cast<std::size_t>(input_end - text.data()) + simdjson::SIMDJSON_PADDING;
    od::document doc;
    check(
        parser.iterate(simdjson::padded_string_view(text.data(), text.size(), capacity)).get(doc));
    od::value v;
    check(doc.get_value().get(v));
    read_event(v, event);
    const char* rest = nullptr;
    return doc.current_location().get(rest) != simdjson::SUCCESS;  // nothing after the value
  } catch (...) {
    return false;
  }
}

SnapshotParseResult parse_snapshot(std::string_view text) {
  simdjson::padded_string padded(text);
  od::parser parser;
  return parse_document(parser, padded);
}

bool looks_like_json(std::string_view text) {
  std::size_t i = text.find_first_not_of(" \t\r\n");
  return i != std::string_view::npos &&
         std::string_view("{[\"-0123456789tfn").find(text[i]) != std::string_view::npos;
}

SnapshotParseResult parse_snapshot_padded(std::string_view text) {
  if (!looks_like_json(text)) {
    SnapshotParseResult result;
    result.status = SnapshotParseStatus::kNotJson;
    result.error = "not JSON text";
    return result;
  }
  od::parser parser;
  return parse_document(parser,
                        simdjson::padded_string_view(text.data(), text.size(),
                                                     text.size() + simdjson::SIMDJSON_PADDING));
}

}  // namespace kivrel
