/*
 * Turns a snapshot held in memory into its JSON text. serialize_snapshot() hands an empty string
 * to append_serialized_snapshot(), which sizes the buffer from a per-event estimate, writes the
 * metadata and passes the events to append_event_lines(). The estimates affect allocation only,
 * never the bytes written. All output is appended, so text already in the caller's string stays in
 * front, and an exception can leave a partly written document behind it.
 */
#include "storage/snapshot_document.h"

#include <algorithm>
#include <exception>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "storage/event_json.h"
#include "storage/json_text.h"
#include "storage/snapshot_buffers.h"

namespace kivrel {

namespace {
using json = nlohmann::ordered_json;
}  // namespace

// The JSON type keeps insertion order, so the order of this list is the key order in the stored
// text.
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
  // Tested first because a bare array carries no metadata; its default empty object would
  // otherwise give "unknown".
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
  // A verbatim event is sized from its stored text alone: 1000 bytes give 1000 + 250 + 64 = 1314.
  if (e.is_verbatim()) return e.verbatim.size() + e.verbatim.size() / 4 + 64;
  auto len = [](const std::optional<std::string>& s) { return s ? s->size() : 0; };
  std::size_t n = 640 + e.subject.size() + e.direction.size() + e.source_mailbox.size() +
                  len(e.id) + len(e.sender.name) + len(e.sender.address) + len(e.sent_at) +
                  len(e.received_at) + len(e.timestamp) + len(e.body_snippet) +
                  len(e.threading.message_id) + len(e.threading.in_reply_to) +
                  len(e.threading.references) + len(e.threading.conversation_index) +
                  len(e.sha256) + len(e.md5) + len(e.duplicate_hash) + 48;
  if (const auto& q = e.quoted_header) {
    n += 224 + len(q->name) + len(q->address) + len(q->sent_text) + len(q->sent_local) +
         len(q->subject);
    for (const auto* list : {&q->to, &q->cc}) {
      for (const auto& r : *list) n += 112 + r.name.size() + r.address.size();
    }
  }
  for (const auto* list : {&e.to, &e.cc, &e.bcc}) {
    for (const auto& r : *list) n += 96 + r.name.size() + r.address.size();
  }
  for (const auto& a : e.attachments) n += 128 + a.filename.size() + len(a.sha256);
  return n + n / 16;  // escapes
}

}  // namespace

// Events serialise independently, so a large list is built in slices on several threads and
// joined in order.
void append_event_lines(std::string& out, std::span<const EventRecord> events, int depth,
                        bool after_items) {
  auto slice = [&](std::string& s, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      // The index counts over the whole list, not the slice, so a later slice starts with its own
      // comma and the pieces can be joined without separators.
      if (i || after_items) s.push_back(',');
      json_text::append_newline_indent(s, depth + 1);
      append_event_json(s, events[i], depth + 1);
    }
  };
  constexpr std::size_t kPerSlice = 2048;
  const unsigned cores = std::thread::hardware_concurrency();
  // The division rounds down, so 4095 events give one slice and are written directly, while 5000
  // give two on a machine with at least two cores. An unknown core count, reported as 0, counts as
  // one.
  const std::size_t slices =
      std::min<std::size_t>({cores ? cores : 1, 16, events.size() / kPerSlice});
  if (slices < 2) {
    slice(out, 0, events.size());
    return;
  }
  // Rounded up so that no event is left over: 10001 events in 4 slices give 2501 each, and the
  // last takes the remaining 2498.
  const std::size_t per = (events.size() + slices - 1) / slices;
  std::vector<std::string> pieces(slices);
  // An exception leaving a thread's function would end the process, so each build stores its own
  // here. Slots are separate per slice and need no lock.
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
  // Joining must come before failures and pieces are read, since the threads write both.
  for (auto& t : threads) t.join();
  for (auto& f : failures)
    if (f) std::rethrow_exception(f);
  for (std::size_t k = 1; k < slices; ++k) {
    out += pieces[k];
    // Swapping with an empty string frees the piece's memory at once, which clear() need not do.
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
    // Items sit one level deeper than the list, so the closing bracket returns to the list's own
    // depth.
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

}  // namespace kivrel
