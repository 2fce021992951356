/*
 * Decides whether an incremental run can build on the stored snapshot, and later filters out the
 * events which that snapshot already holds. `prepare_incremental` reads and checks the snapshot;
 * whatever makes it unusable is printed and answered with nothing, so the caller falls back to a
 * full run instead of failing. `events_not_kept` comes after the extraction and compares the ids
 * of the stored events with those of the run.
 */
#include "indexer/incremental_snapshot.h"

#include <exception>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

#include "foundation/console.h"
#include "foundation/unicode_text.h"
#include "indexer/naive_time.h"
#include "outlook/text_util.h"
#include "storage/snapshot_file.h"

namespace kivrel::indexer {

namespace {

// An absent key and a null both read as empty text, which the callers treat as "not known".
std::string metadata_text(const config::Json& metadata, const char* key) {
  if (!metadata.contains(key) || metadata.at(key).is_null()) return {};
  return metadata.at(key).get<std::string>();  // another type throws: the snapshot is unusable
}

}  // namespace

// Loads the earlier snapshot for the merge; nothing means the run becomes a full run.
std::optional<EarlierSnapshot> prepare_incremental(const std::filesystem::path& snapshot,
                                                   LocalSecretsStore& secrets,
                                                   const std::string& mailbox_name) {
  console::print("[INCREMENTAL] Loading existing snapshot...");
  // With an error code the existence check does not throw; a path that cannot be examined is
  // treated like a missing snapshot.
  std::error_code ec;
  if (!std::filesystem::exists(snapshot, ec)) {
    console::print("[INCREMENTAL] No existing snapshot found - falling back to FULL mode");
    return std::nullopt;
  }
  // Every standard exception from here on, those thrown below on purpose included, ends in the
  // handler that chooses the full run.
  try {
    SnapshotReadHooks hooks;
    hooks.on_migration_start = [] {
      console::print(
          "[INCREMENTAL] Plaintext snapshot detected — encrypting in place (one-time migration)");
    };
    hooks.on_migration_done = [] { console::print("[INCREMENTAL] Migration complete."); };
    StoredSnapshot read = read_stored_snapshot(snapshot, secrets, hooks);
    // The file was there a moment ago, but the read reports a missing one by its own status, so
    // that case gets the same answer as above.
    if (read.status == SnapshotReadStatus::kMissing) {
      console::print("[INCREMENTAL] No existing snapshot found - falling back to FULL mode");
      return std::nullopt;
    }
    if (read.status != SnapshotReadStatus::kOk) throw std::runtime_error(read.error);
    // Without metadata there is neither a mailbox to compare nor a refresh time to start from.
    if (read.bare_array) {
      throw std::runtime_error("the snapshot is a bare list of events without export metadata");
    }
    EarlierSnapshot earlier;
    // The metadata is moved out before the rest of `read` is moved into `stored`. Afterwards use
    // `earlier.metadata`; `stored.export_metadata` has been emptied by the move and holds nothing
    // to rely on.
    earlier.metadata = std::move(read.export_metadata);
    earlier.stored = std::move(read);
    if (!earlier.metadata.is_object()) {
      throw std::runtime_error("export_metadata is not an object");
    }
    const std::string stored_mailbox =
        unicode::lower(unicode::trim_ascii(metadata_text(earlier.metadata, "source_mailbox")));
    const std::string configured = unicode::lower(unicode::trim_ascii(mailbox_name));
    if (!stored_mailbox.empty() && !configured.empty() && stored_mailbox != configured) {
      console::print("[MISMATCH] Snapshot mailbox '" + stored_mailbox +
                     "' != configured mailbox '" + configured +
                     "' — forcing FULL re-index to avoid cross-mailbox contamination.");
      return std::nullopt;
    }
    const std::string last = metadata_text(earlier.metadata, "last_incremental_refresh");
    // Without this time no cutoff can be derived, so the snapshot is given up even though its
    // events were read.
    if (last.empty()) {
      console::print(
          "[INCREMENTAL] No previous refresh timestamp found - falling back to FULL mode");
      return std::nullopt;
    }
    const auto parsed = parse_naive_datetime(last);
    if (!parsed) throw std::runtime_error("Invalid isoformat string: '" + last + "'");
    earlier.last_refresh = *parsed;
    console::print("[INCREMENTAL] Last refresh: " + last);
    console::print("[INCREMENTAL] Loaded " + std::to_string(earlier.stored.events.size()) +
                   " existing emails");
    return earlier;
  } catch (const std::exception& e) {
    console::print(std::string("[ERROR] Could not load old snapshot: ") + e.what());
    console::print("[INCREMENTAL] Falling back to FULL mode");
    return std::nullopt;
  }
}

std::vector<EventRecord> events_not_kept(const std::vector<StoredEvent>& kept,
                                         std::vector<EventRecord> events) {
  // With stored ids a and b and new ids b, c and c, the answer is c and c: the comparison is
  // against the stored events, not among the new ones.
  std::vector<EventRecord> added;
  console::print("[INCREMENTAL] Merging emails...");
  console::print("[INCREMENTAL] Old emails: " + std::to_string(kept.size()));
  console::print("[INCREMENTAL] New emails: " + std::to_string(events.size()));
  // A null id is an id like any other: one stored null drops every new null. The few
  // new ids are looked up among the many stored ones, not the other way round.
  std::unordered_set<std::string_view> known;
  bool known_null = false;
  if (!events.empty()) {
    // These views point into `events` and are gone before the loop below moves the events out.
    // `known` outlives that, so it is filled with the ids from `kept` instead.
    std::unordered_set<std::string_view> fresh;
    for (const EventRecord& e : events)
      if (e.id) fresh.insert(*e.id);
    for (const StoredEvent& e : kept) {
      if (!e.has_id) {
        known_null = true;
      } else if (fresh.contains(e.id)) {
        known.insert(e.id);
      }
    }
  }
  for (EventRecord& e : events) {
    // An event with an id is added unless that id is stored; one without an id is added unless a
    // stored event lacks one too.
    if (e.id ? !known.contains(*e.id) : !known_null) added.push_back(std::move(e));
  }
  console::print("[INCREMENTAL] After deduplication: " + std::to_string(added.size()) +
                 " truly new emails");
  console::print("[INCREMENTAL] Total emails: " + std::to_string(kept.size() + added.size()));
  return added;
}

}  // namespace kivrel::indexer
