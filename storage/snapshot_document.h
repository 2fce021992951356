#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "storage/event_record.h"

namespace kivrel {

// What an indexing run records about itself; serialised as `export_metadata` in this key order.
struct ExportMetadata {
  std::string version;
  LocalTimestamp export_time;
  LocalTimestamp last_incremental_refresh;
  bool is_incremental = false;
  std::int64_t days_back = 0;
  std::int64_t total_events = 0;
  std::int64_t new_emails_this_refresh = 0;
  std::vector<std::string> skipped_folders;
  std::string source_mailbox;
  std::vector<std::string> features = {"threading_headers", "recipient_types", "attachment_sizes",
                                       "body_snippets", "source_mailbox"};
};

nlohmann::ordered_json export_metadata_json(const ExportMetadata& metadata);

// The whole snapshot in memory. The metadata is small and kept as the JSON record it was stored
// as, so older or newer snapshots keep their keys; the events are compact typed records.
struct SnapshotDocument {
  // True for the oldest form, a bare array of events without metadata (export version "old").
  bool bare_array = false;
  // The stored `export_metadata` record; an empty object when absent (or for a bare array).
  nlohmann::ordered_json export_metadata = nlohmann::ordered_json::object();
  std::vector<EventRecord> events;

  // The metadata's `version` when it is text, else "unknown"; "old" for a bare array.
  std::string export_version() const;
};

// The serialised form: UTF-8 JSON, two-space indentation, keys in the fixed orders, non-ASCII
// written as itself, every text value cleaned (invalid UTF-8, such as a lone surrogate, becomes
// "?"). A bare-array document is written back as a bare array.
std::string serialize_snapshot(const SnapshotDocument& document);

enum class SnapshotParseStatus {
  kOk,
  kNotJson,           // the text is not valid JSON (or not valid UTF-8)
  kUnexpectedFormat,  // valid JSON whose top level is neither an object nor an array
  kTooDeep,           // JSON that nests deeper than json_text::kMaxNesting: refused as malformed
};

struct SnapshotParseResult {
  SnapshotParseStatus status = SnapshotParseStatus::kOk;
  std::string error;  // the parser's message when status is not kOk
  SnapshotDocument document;
};

// Parses JSON text straight into a document. Events the typed record cannot hold exactly keep
// their stored form in EventRecord::verbatim (see event_record.h).
SnapshotParseResult parse_snapshot(std::string_view json);

}  // namespace kivrel
