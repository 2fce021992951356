/*
 * Asks the storage layer for a snapshot's event count and turns a failure into a logged zero.
 */
#include "launcher/snapshot_count.h"

#include <exception>
#include <string>

#include "foundation/logging.h"
#include "storage/secrets_store.h"
#include "storage/snapshot_file.h"

namespace kivrel::launcher {

long long _read_snapshot_event_count(const std::filesystem::path& snapshot_path) {
  std::string error;
  try {
    LocalSecretsStore store;
    const SnapshotCountResult r = count_snapshot_events(snapshot_path, store);
    // A real count of 0 returns here without a warning; only a missing count reaches the log.
    if (r.count) return static_cast<long long>(*r.count);
    error = r.error;
  } catch (const std::exception& e) {
    error = e.what();
  }
  logging::warning("[KSEC-07] Could not read snapshot event count: " + error);
  return 0;
}

}  // namespace kivrel::launcher
