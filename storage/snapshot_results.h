#pragma once

// The snapshot file's names and what reading and writing it report: shared by the file API
// (snapshot_file.h, snapshot_merge.h) and the byte-level I/O beneath it (snapshot_io.h).

#include <string>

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

struct SnapshotWriteResult {
  bool ok = true;
  std::string error;  // what failed, when !ok; the previous file is then untouched
};

}  // namespace kivrel
