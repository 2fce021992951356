#include "storage/snapshot_event_reader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "foundation/json_input.h"
#include "storage/event_json.h"
#include "storage/event_keys.h"
#include "storage/json_text.h"
#include "storage/snapshot_buffers.h"

namespace kivrel::snapshot_read {

namespace {

using json = nlohmann::ordered_json;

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

// Iterates the object's fields, which must be all of `required` in order, then some of
// `optional` in order; read gets the key's place in required followed by optional.
template <typename F>
bool for_fields(od::object obj, std::span<const std::string_view> required,
                std::span<const std::string_view> optional, F&& read) {
  std::size_t i = 0;
  for (auto field_result : obj) {
    od::field field;
    if (std::move(field_result).get(field)) return false;
    if (i < required.size()) {
      if (!field.key().unsafe_is_equal(required[i])) return false;
      if (!read(i, field.value())) return false;
      ++i;
      continue;
    }
    std::size_t j = i - required.size();
    while (j < optional.size() && !field.key().unsafe_is_equal(optional[j])) ++j;
    if (j == optional.size()) return false;
    if (!read(required.size() + j, field.value())) return false;
    i = required.size() + j + 1;
  }
  return i >= required.size();
}

// A whole number exactly as the writer writes it (so "-0", "1.0" or "1e2" take the exact path).
template <typename T>
bool get_whole(od::value v, std::optional<T>& out) {
  const std::string_view tok = token_of(v);
  std::int64_t n;
  if (v.get_int64().get(n)) return false;
  if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) return false;
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  if (tok != std::string_view(buf, static_cast<std::size_t>(r.ptr - buf))) return false;
  out = static_cast<T>(n);
  return true;
}

// A present optional text is a text: the writer leaves unset ones out rather than writing null.
bool get_set_text(od::value v, std::optional<std::string>& out) {
  std::string_view tok = token_of(v);
  return kind_of(tok) == Token::kString && take_string(v, tok, out.emplace());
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

// An object of exactly these fields, each an optional text read into its slot.
template <std::size_t N>
bool get_opt_texts(od::value v, const std::string_view (&keys)[N],
                   std::optional<std::string>* const (&slots)[N]) {
  return for_exact_fields(v, keys,
                          [&](std::size_t j, od::value w) { return get_opt_text(w, *slots[j]); });
}

bool get_recipient(od::value v, RecipientRecord& r) {
  return for_exact_fields(v, kPartyKeys, [&](std::size_t i, od::value w) {
    return get_text(w, i == 0 ? r.name : r.address);
  });
}

bool get_attachment(od::value v, AttachmentRecord& a) {
  od::object obj;
  if (v.get_object().get(obj)) return false;
  return for_fields(obj, kAttachmentKeys, std::span(&kAttachmentHashKey, 1),
                    [&](std::size_t i, od::value w) {
                      if (i == 0) return get_text(w, a.filename);
                      if (i == 2) return get_set_text(w, a.sha256);
                      std::string_view tok = token_of(w);
                      if (tok == "null") return true;
                      // Whole numbers only: a fraction or exponent is kept as stored through the
                      // exact path.
                      if (tok.find_first_of(".eE") != std::string_view::npos) return false;
                      std::int64_t size;
                      if (w.get_int64().get(size)) return false;
                      a.size = size;
                      return true;
                    });
}

bool get_quoted_header(od::value v, QuotedHeaderRecord& q) {
  od::object obj;
  if (v.get_object().get(obj)) return false;
  std::optional<std::string>* const texts[] = {&q.name, &q.address, &q.sent_text, &q.sent_local};
  return for_fields(obj, {}, kQuotedHeaderKeys, [&](std::size_t i, od::value w) {
    switch (i) {
      case 0:
      case 1:
      case 2:
      case 3:
        return get_set_text(w, *texts[i]);
      case 4:
        return get_whole(w, q.sent_offset_minutes);
      case 5:
      case 6: {
        // Empty lists are left out by the writer.
        std::vector<RecipientRecord>& list = i == 5 ? q.to : q.cc;
        return get_records(w, list, get_recipient) && !list.empty();
      }
      case 7:
        return get_set_text(w, q.subject);
    }
    return false;
  });
}

bool get_event(od::object obj, EventRecord& e) {
  // The three recipient lists, and the three times, lie side by side in kEventKeys.
  std::vector<RecipientRecord>* const recipients[] = {&e.to, &e.cc, &e.bcc};
  std::optional<std::string>* const times[] = {&e.sent_at, &e.received_at, &e.timestamp};
  return for_fields(obj, kEventKeys, kEventEvidenceKeys, [&](std::size_t i, od::value v) {
    switch (i) {
      case 0:
        return get_opt_text(v, e.id);
      case 1:
        return get_text(v, e.subject);
      case 2:
        return get_text(v, e.direction);
      case 3:
        return get_opt_texts(v, kPartyKeys, {&e.sender.name, &e.sender.address});
      case 4:
      case 5:
      case 6:
        return get_records(v, *recipients[i - 4], get_recipient);
      case 7:
      case 8:
      case 9:
        return get_opt_text(v, *times[i - 7]);
      case 10:
        return get_records(v, e.attachments, get_attachment);
      case 11:
        return get_opt_texts(v, kThreadingKeys,
                             {&e.threading.message_id, &e.threading.in_reply_to,
                              &e.threading.references, &e.threading.conversation_index});
      case 12:
        return get_opt_text(v, e.body_snippet);
      case 13:
        return get_text(v, e.source_mailbox);
      case 14:
        return get_set_text(v, e.sha256);
      case 15:
        return get_set_text(v, e.md5);
      case 16:
        return get_set_text(v, e.duplicate_hash);
      case 17:
        return get_whole(v, e.control_number);
      case 18:
        return get_quoted_header(v, e.quoted_header.emplace());
    }
    return false;
  });
}

}  // namespace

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

void check(simdjson::error_code err) {
  if (err) throw ParseFailure{err};
}

json parse_bounded(std::string_view text) {
  try {
    return json_input::parse_ordered(text, json_input::kAnySize);
  } catch (const json_input::Refused&) {
    throw TooDeep{};
  }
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

constexpr std::size_t kEventsPerSlice = 1024;

namespace {

// Gives the whole pages inside [from, to) back to the system.
void release_pages(const char* from, const char* to) {
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(from) + page - 1) & ~(page - 1);
  const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(to) & ~(page - 1);
  if (begin < end) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

}  // namespace

void read_event_texts(const std::vector<std::string_view>& texts, std::vector<EventRecord>& events,
                      const char* input_end, bool whole, std::atomic<bool>* released) {
  events.resize(texts.size());
  const unsigned cores = std::thread::hardware_concurrency();
  const std::size_t slices = std::max<std::size_t>(
      1, std::min<std::size_t>({cores ? cores : 1, 16, texts.size() / kEventsPerSlice}));
  // Slices of kEventsPerSlice events go to whichever thread is free next: on a busy machine a
  // thread that gets less time than the others reads fewer slices instead of holding up the end.
  std::atomic<std::size_t> next{0};
  std::vector<char> failed(slices, 0);
  auto read_slice = [&](std::size_t k) {
    try {
      od::parser parser;
      for (std::size_t from = next.fetch_add(kEventsPerSlice); from < texts.size();
           from = next.fetch_add(kEventsPerSlice)) {
        const std::size_t to = std::min(texts.size(), from + kEventsPerSlice);
        for (std::size_t i = from; i < to; ++i) {
          const std::string_view t = texts[i];
          const auto capacity =
              static_cast<std::size_t>(input_end - t.data()) + simdjson::SIMDJSON_PADDING;
          od::document doc;
          check(
              parser.iterate(simdjson::padded_string_view(t.data(), t.size(), capacity)).get(doc));
          od::value v;
          check(doc.get_value().get(v));
          read_event(v, events[i]);
          const char* rest = nullptr;
          if (whole && !doc.current_location().get(rest)) throw ReadInOnePass{};
        }
        // The text and its events would otherwise both be resident until the last slice.
        // Bytes past a text's end are read as padding only, so a neighbour's zeros do no harm.
        if (released) {
          released->store(true);
          release_pages(texts[from].data(), texts[to - 1].data() + texts[to - 1].size());
        }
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

}  // namespace kivrel::snapshot_read
