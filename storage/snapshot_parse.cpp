// The parse of a whole snapshot text, its event count, and the reading of one event's text.

#include <simdjson.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/json_input.h"
#include "storage/event_json.h"
#include "storage/json_text.h"
#include "storage/snapshot_buffers.h"
#include "storage/snapshot_document.h"
#include "storage/snapshot_event_reader.h"

namespace kivrel {

namespace {

using json = nlohmann::ordered_json;
namespace od = simdjson::ondemand;
using snapshot_read::check;
using snapshot_read::kSlicedReadMinText;
using snapshot_read::parse_bounded;
using snapshot_read::ParseFailure;
using snapshot_read::raw_text;
using snapshot_read::read_event;
using snapshot_read::read_event_texts;
using snapshot_read::read_events;
using snapshot_read::ReadInOnePass;
using snapshot_read::TooDeep;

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
bool read_written_layout(std::string_view input, SnapshotDocument& document,
                         std::atomic<bool>* released) {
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
    read_event_texts(texts, document.events, input.data() + input.size(), true, released);
    return true;
  } catch (...) {
    return false;
  }
}

// spent: the events' text is given back to the system as it is read; when that reading fails
// after giving some of it back, *spent is set and nothing is read (the text must be read anew).
SnapshotParseResult parse_document(od::parser& parser, simdjson::padded_string_view input,
                                   bool sliced = true, bool* spent = nullptr) {
  SnapshotParseResult result;
  if (sliced && input.size() >= kSlicedReadMinText) {
    std::atomic<bool> released{false};
    if (read_written_layout(input, result.document, spent ? &released : nullptr)) return result;
    result = {};
    if (released.load()) {
      *spent = true;
      return result;
    }
  }
  try {
    od::document doc;
    check(parser.iterate(input).get(doc));
    od::json_type type{};  // set by check(), which throws otherwise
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
      const json value = json_input::parse_ordered(
          scalar, json_input::kAnySize);  // must still be valid JSON to count as such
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

std::optional<std::size_t> count_snapshot_text(std::string_view text, std::string& error) {
  try {
    od::parser parser;
    od::document doc;
    check(parser
              .iterate(simdjson::padded_string_view(text.data(), text.size(),
                                                    text.size() + simdjson::SIMDJSON_PADDING))
              .get(doc));
    od::json_type type{};  // set by check(), which throws otherwise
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

SnapshotParseResult parse_snapshot_consuming(std::string_view text, bool& spent) {
  spent = false;
  if (!looks_like_json(text)) return parse_snapshot_padded(text);
  od::parser parser;
  return parse_document(parser,
                        simdjson::padded_string_view(text.data(), text.size(),
                                                     text.size() + simdjson::SIMDJSON_PADDING),
                        true, &spent);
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
