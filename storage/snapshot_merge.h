#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "storage/event_record.h"
#include "storage/secrets_store.h"
#include "storage/snapshot_file.h"

// An earlier snapshot as an incremental run carries it over. Its events are never changed, so
// each keeps its stored text, which is written back as it stands; only what the merge needs
// (the id, the header counts) is read from it. An event whose text is not exactly the writer's
// form is parsed into a record instead and written as the writer writes it, so the merged file
// is byte for byte what parsing the whole snapshot and writing it again gives.
namespace kivrel {

struct StoredEvent {
  std::string_view text;                // the stored text (at the events' depth), or
  const EventRecord* record = nullptr;  // the parsed record, when the text could not serve
  bool has_id = false;                  // false: the id is null
  std::string_view id;
  bool message_id = false, in_reply_to = false, conversation_index = false, cc = false;
};

struct StoredSnapshot {
  SnapshotReadStatus status = SnapshotReadStatus::kOk;
  std::string error;           // as SnapshotReadResult::error
  bool was_plaintext = false;  // the file was plaintext and has been encrypted in place
  bool bare_array = false;
  nlohmann::ordered_json export_metadata = nlohmann::ordered_json::object();
  std::vector<StoredEvent> events;  // in stored order
  std::size_t events_as_text = 0;   // how many events kept their stored text

  struct Holder;
  std::shared_ptr<Holder> holder;  // the buffers the events point into
};

// The full reader's outcomes (read_snapshot()): the same statuses, errors, migration of a
// plaintext file and document, in the form above.
StoredSnapshot read_stored_snapshot(const std::filesystem::path& path, LocalSecretsStore& store,
                                    const SnapshotReadHooks& hooks = {});

// Writes the object form: export_metadata, then the earlier events in their order followed by
// added; the same bytes as write_snapshot() of that document, encrypted and replaced the same
// way.
SnapshotWriteResult write_merged_snapshot(const std::filesystem::path& path,
                                          const nlohmann::ordered_json& export_metadata,
                                          const StoredSnapshot& earlier,
                                          const std::vector<EventRecord>& added,
                                          LocalSecretsStore& store);

}  // namespace kivrel
