#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "storage/secrets_store.h"
#include "storage/snapshot_document.h"
#include "storage/snapshot_results.h"

namespace kivrel {

struct SnapshotReadHooks {
  // Called when a plaintext file is found, before it is encrypted in place, and after the
  // encrypted file has replaced it; callers print their own lines there.
  std::function<void()> on_migration_start;
  std::function<void()> on_migration_done;
};

// The full reader: reads the file, detects its form, migrates a plaintext file in place
// (encrypting exactly the bytes read), decrypts and parses. Never raises for expected failures.
SnapshotReadResult read_snapshot(const std::filesystem::path& path, LocalSecretsStore& store,
                                 const SnapshotReadHooks& hooks = {});

// Serialises, encrypts under "snapshot" and atomically replaces the file at path
// (a temporary file of its own beside it, flush, fsync, rename, fsync of the directory; the
// temporary file is removed on every failure).
SnapshotWriteResult write_snapshot(const std::filesystem::path& path,
                                   const SnapshotDocument& document, LocalSecretsStore& store);

// As above, consuming the document: its events are released on a second thread once they are
// serialised, while the bytes are sealed and synced to disk; returns after both have finished.
SnapshotWriteResult write_snapshot(const std::filesystem::path& path, SnapshotDocument&& document,
                                   LocalSecretsStore& store);

// Encrypts the given bytes as they are and atomically replaces the file (the migration's
// write-back; also useful to tools).
SnapshotWriteResult write_snapshot_bytes(const std::filesystem::path& path, std::string_view json,
                                         LocalSecretsStore& store);

struct SnapshotCountResult {
  std::optional<std::size_t> count;  // nullopt when the file could not be counted
  std::string error;                 // why, when count is nullopt
};

// The counting reader: decrypts under "snapshot" and, when decryption fails for any reason,
// takes the raw bytes as JSON instead. The count is the length of `events` of an object (0 when
// absent) or of a bare array. Never writes the file, never raises.
SnapshotCountResult count_snapshot_events(const std::filesystem::path& path,
                                          LocalSecretsStore& store);

}  // namespace kivrel
