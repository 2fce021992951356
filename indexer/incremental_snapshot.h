#pragma once

// The earlier snapshot an incremental run starts from, and the merge of its events with the
// run's own.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/config_manager.h"
#include "outlook/outlook.h"
#include "storage/event_record.h"
#include "storage/secrets_store.h"
#include "storage/snapshot_merge.h"

namespace kivrel::indexer {

// What an incremental run keeps of the earlier snapshot: its events as stored, carried over
// unchanged.
struct EarlierSnapshot {
  StoredSnapshot stored;
  config::Json metadata;
  outlook::DateTime last_refresh;
};

// Loads the earlier snapshot for the merge; nothing means the run becomes a full run.
std::optional<EarlierSnapshot> prepare_incremental(const std::filesystem::path& snapshot,
                                                   LocalSecretsStore& secrets,
                                                   const std::string& mailbox_name);

// The run's events that the earlier ones (kept, not empty) do not hold yet, by id, in the
// run's order; prints the merge's figures.
std::vector<EventRecord> events_not_kept(const std::vector<StoredEvent>& kept,
                                         std::vector<EventRecord> events);

}  // namespace kivrel::indexer
