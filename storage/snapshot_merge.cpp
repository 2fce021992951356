#include "storage/snapshot_merge.h"

#include <simdjson.h>

#include <algorithm>
#include <deque>
#include <system_error>
#include <thread>

#include "foundation/json_input.h"
#include "storage/event_json.h"
#include "storage/json_text.h"
#include "storage/snapshot_buffers.h"
#include "storage/snapshot_io.h"

namespace kivrel {

struct StoredSnapshot::Holder {
  std::unique_ptr<snapshot_io::PaddedBytes> bytes;
  std::deque<EventRecord> records;  // stable addresses while events are added
};

namespace {

using json = nlohmann::ordered_json;

constexpr std::string_view kHead = "{\n  \"export_metadata\": ";
constexpr std::string_view kEventsKey = ",\n  \"events\": ";
constexpr std::string_view kItem = "\n    ";  // an event's line at depth 2
constexpr std::string_view kTail = "\n  ]\n}";
// Where one event ends and the next begins, as the writer puts them: the next one's line and
// its first key.
constexpr std::string_view kBetween = "},\n    {\n      \"id\": ";
constexpr int kEventDepth = 2;

StoredEvent from_record(const EventRecord& e) {
  StoredEvent s;
  s.record = &e;
  s.has_id = e.id.has_value();
  if (e.id) s.id = *e.id;
  auto set = [](const std::optional<std::string>& v) { return v && !v->empty(); };
  s.message_id = set(e.threading.message_id);
  s.in_reply_to = set(e.threading.in_reply_to);
  s.conversation_index = set(e.threading.conversation_index);
  s.cc = !e.cc.empty();
  return s;
}

// One slice of the events' text: from an event's line up to the next slice's.
struct Slice {
  const char* begin;
  const char* end;
  std::vector<StoredEvent> events;
  std::vector<EventRecord> records;  // of the events whose text could not serve, in order
  bool ok = false;
};

// Reads the events of a slice; false when the text is not the writer's layout after all.
bool read_slice(Slice& s, const char* region_end, const char* input_end) {
  const char* p = s.begin;
  std::vector<std::size_t> parsed;  // indexes into events whose record is in records
  while (true) {
    if (static_cast<std::size_t>(s.end - p) < kItem.size() ||
        std::string_view(p, kItem.size()) != kItem)
      return false;
    p += kItem.size();
    const char* start = p;
    WrittenEventFacts facts;
    if (skip_written_event(p, region_end, kEventDepth, facts)) {
      StoredEvent& e = s.events.emplace_back();
      e.text = {start, static_cast<std::size_t>(p - start)};
      e.has_id = facts.has_id;
      e.id = facts.id;
      e.message_id = facts.message_id;
      e.in_reply_to = facts.in_reply_to;
      e.conversation_index = facts.conversation_index;
      e.cc = facts.cc;
    } else {
      // Any other event the writer wrote ends where the next line at the events' own depth
      // begins (deeper lines are indented further; texts hold no raw line breaks).
      const std::string_view rest(start, static_cast<std::size_t>(region_end - start));
      std::size_t next = rest.find(",\n    ");
      while (next != std::string_view::npos && next + 6 < rest.size() && rest[next + 6] == ' ')
        next = rest.find(",\n    ", next + 1);
      p = next == std::string_view::npos ? region_end : start + next;
      EventRecord record;
      if (!read_event_text({start, static_cast<std::size_t>(p - start)}, input_end, record))
        return false;
      parsed.push_back(s.events.size());
      s.events.emplace_back();
      s.records.push_back(std::move(record));
    }
    if (p == s.end) break;
    if (p > s.end || *p != ',') return false;
    ++p;
  }
  for (std::size_t k = 0; k < parsed.size(); ++k) {
    s.events[parsed[k]] = from_record(s.records[k]);
  }
  return true;
}

// The fast reading of a decrypted snapshot in the writer's own layout; false when the text is
// laid out otherwise (it is then read by the parser, which decides what it holds).
bool read_written_form(std::string_view text, StoredSnapshot& out) {
  if (!simdjson::validate_utf8(text.data(), text.size())) return false;
  if (!text.starts_with(kHead)) return false;
  const std::size_t key = text.find(kEventsKey, kHead.size());
  if (key == std::string_view::npos) return false;
  const std::string_view meta = text.substr(kHead.size(), key - kHead.size());
  try {
    out.export_metadata = json_input::parse_ordered(meta, json_input::kAnySize);
  } catch (const json::exception&) {
    return false;
  }
  std::string_view rest = text.substr(key + kEventsKey.size());
  if (rest == "[]\n}") return true;
  if (rest.size() < 1 + kItem.size() + kTail.size() || rest.front() != '[' ||
      !rest.ends_with(kTail))
    return false;
  const char* begin = rest.data() + 1;
  const char* end = rest.data() + rest.size() - kTail.size();
  const char* input_end = text.data() + text.size();

  // Slices start at event boundaries near equal shares of the text.
  const std::size_t size = static_cast<std::size_t>(end - begin);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t wanted = std::clamp<std::size_t>(size >> 20, 1, std::min(cores, 16u));
  std::vector<const char*> starts = {begin};
  const std::string_view region(begin, size);
  for (std::size_t k = 1; k < wanted; ++k) {
    const std::size_t from = std::max<std::size_t>(
        size * k / wanted, static_cast<std::size_t>(starts.back() - begin) + 1);
    if (from >= size) break;
    const std::size_t at = region.find(kBetween, from);
    if (at == std::string_view::npos) break;
    starts.push_back(begin + at + 2);  // the next event's line
  }
  std::vector<Slice> slices;
  slices.reserve(starts.size());
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const char* slice_end = k + 1 < starts.size() ? starts[k + 1] - 1 : end;  // before ','
    slices.push_back(Slice{starts[k], slice_end, {}, {}, false});
  }
  auto run = [&](std::size_t k) { slices[k].ok = read_slice(slices[k], end, input_end); };
  run_parts(slices.size(), run);
  if (!std::all_of(slices.begin(), slices.end(), [](const Slice& s) { return s.ok; })) return false;

  std::size_t count = 0;
  for (const Slice& s : slices) count += s.events.size();
  out.events.reserve(count);
  for (Slice& s : slices) {
    std::size_t next_record = 0;
    for (StoredEvent& e : s.events) {
      if (e.text.empty()) {
        // Re-pointed at the record's final home.
        const EventRecord& r =
            out.holder->records.emplace_back(std::move(s.records[next_record++]));
        out.events.push_back(from_record(r));
      } else {
        out.events.push_back(e);
        ++out.events_as_text;
      }
    }
  }
  return true;
}

StoredSnapshot from_document(SnapshotReadResult read, std::shared_ptr<StoredSnapshot::Holder> h) {
  StoredSnapshot s;
  s.status = read.status;
  s.error = std::move(read.error);
  s.was_plaintext = read.was_plaintext;
  s.holder = std::move(h);
  if (s.status != SnapshotReadStatus::kOk) return s;
  s.bare_array = read.document.bare_array;
  s.export_metadata = std::move(read.document.export_metadata);
  s.events.reserve(read.document.events.size());
  for (EventRecord& e : read.document.events) {
    s.events.push_back(from_record(s.holder->records.emplace_back(std::move(e))));
  }
  return s;
}

}  // namespace

StoredSnapshot read_stored_snapshot(const std::filesystem::path& path, LocalSecretsStore& store,
                                    const SnapshotReadHooks& hooks) {
  auto holder = std::make_shared<StoredSnapshot::Holder>();
  // A blob is decrypted as it is read; a file that may be plaintext is only read.
  snapshot_io::OpenedFile opened = snapshot_io::read_and_open(path, store);
  snapshot_io::FileRead& file = opened.file;
  if (file.status != SnapshotReadStatus::kOk) {
    StoredSnapshot s;
    s.status = file.status;
    s.error = std::move(file.error);
    return s;
  }
  std::string_view text = opened.plain;
  SnapshotReadResult failed;
  failed.status = opened.decrypted;
  failed.error = std::move(opened.error);
  if (!opened.opened) {
    // Plaintext is an older version's file, read once before it is migrated: the full reader
    // handles it. (An encrypted blob may begin like JSON by chance, but is never valid text.)
    const std::string_view raw = file.bytes->view();
    if (looks_like_json(raw) && simdjson::validate_utf8(raw.data(), raw.size()) &&
        parse_snapshot_padded(raw).status != SnapshotParseStatus::kNotJson) {
      file = {};
      return from_document(read_snapshot(path, store, hooks), std::move(holder));
    }
    failed.status = snapshot_io::decrypt_in_place(store, *file.bytes, text, failed.error);
  }
  if (failed.status != SnapshotReadStatus::kOk) return from_document(std::move(failed), holder);
  holder->bytes = std::move(file.bytes);

  StoredSnapshot s;
  s.holder = holder;
  if (read_written_form(text, s)) return s;

  SnapshotReadResult parsed = snapshot_io::read_result_of(parse_snapshot_padded(text));
  holder->bytes.reset();
  return from_document(std::move(parsed), holder);
}

SnapshotWriteResult write_merged_snapshot(const std::filesystem::path& path,
                                          const json& export_metadata,
                                          const StoredSnapshot& earlier,
                                          const std::vector<EventRecord>& added,
                                          LocalSecretsStore& store) {
  return snapshot_io::write_sealed(path, store, [&](snapshot_io::SealedFileWriter& w) {
    std::string text(kHead);
    json_text::append_value(text, export_metadata, 1);
    text += kEventsKey;
    if (earlier.events.empty() && added.empty()) {
      text += "[]\n}";
      w.append(text);
      return;
    }
    text.push_back('[');
    // Events whose texts follow each other in the stored file are sealed as one run straight
    // from it, separators and all: the writer would write exactly those bytes between them.
    const char* run_begin = nullptr;
    const char* run_end = nullptr;
    auto flush = [&] {
      w.append(text);
      text.clear();
      if (run_begin) w.append({run_begin, static_cast<std::size_t>(run_end - run_begin)});
      run_begin = run_end = nullptr;
    };
    bool first = true;
    for (const StoredEvent& e : earlier.events) {
      if (!e.record && run_begin && e.text.data() == run_end + 1 + kItem.size()) {
        run_end = e.text.data() + e.text.size();
        continue;
      }
      if (run_begin) flush();
      if (!first) text.push_back(',');
      first = false;
      text += kItem;
      if (e.record) {
        append_event_json(text, *e.record, kEventDepth);
      } else {
        run_begin = e.text.data();
        run_end = run_begin + e.text.size();
      }
    }
    flush();
    if (!added.empty()) append_event_lines(text, added, kEventDepth - 1, !first);
    text += kTail;
    w.append(text);
  });
}

}  // namespace kivrel
