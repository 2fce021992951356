#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "storage/secrets_store.h"
#include "storage/snapshot_document.h"

namespace kivrel {

// The snapshot's file name in the data directory, and its secret name in the secrets store.
inline constexpr const char* kSnapshotFileName = "kivrel_snapshot.json";
inline constexpr const char* kSnapshotSecretName = "snapshot";

enum class SnapshotReadStatus {
  kOk,
  kMissing,           // no file at the path
  kAccessDenied,      // the file exists but may not be read (permissions)
  kReadError,         // any other failure to read the file
  kIntegrityError,    // SecretsStoreIntegrityError: tampered, or another machine or user
  kDecryptionError,   // SecretsStoreDecryptionError (including a file shorter than 28 bytes)
  kMigrationFailed,   // plaintext found, but the encrypted write-back failed
  kNotJson,           // decrypted, but the plaintext is not JSON
  kUnexpectedFormat,  // JSON whose top level is neither an object nor an array
};

struct SnapshotReadResult {
  SnapshotReadStatus status = SnapshotReadStatus::kOk;
  // For every status but kOk: the failure's text; for the two secrets-store statuses exactly
  // the store's error message.
  std::string error;
  bool was_plaintext = false;  // the file was plaintext and has been encrypted in place
  SnapshotDocument document;   // filled when status is kOk
};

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

struct SnapshotWriteResult {
  bool ok = true;
  std::string error;  // what failed, when !ok; the previous file is then untouched
};

// Serialises, encrypts under "snapshot" and atomically replaces the file at path
// (path + ".tmp", flush, fsync, rename, fsync of the directory; the temporary file is removed
// on every failure).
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
