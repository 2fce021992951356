#pragma once

// The facts of the mailbox files a store reads at indexing: each file's path, size,
// modification time and SHA-256, kept in the snapshot's metadata (`source_files`) for the
// custody manifest and the fixity check. A PST, OST, mbox or .eml file is one entry; a Maildir
// or MH folder, whose messages are files of their own, is one entry of kind "folder" whose
// digest is taken over its message files (the rule is in the README, "Message hashes").

#include <atomic>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kivrel::indexer {

// One source file (or message folder) as found on disk, before it is hashed.
struct SourceFile {
  std::string kind;  // "pst", "ost", "mbox", "eml" or "folder"
  std::filesystem::path path;
  std::uint64_t size = 0;          // a folder: the bytes of its message files together
  std::int64_t modified_ns = 0;    // a folder: the latest of its message files and directories
  std::vector<std::string> names;  // a folder: its message files, relative, '/'-separated
  std::uint64_t count = 0;         // a folder: how many message files
};

// The files of the mailbox source at store_path (a file or a directory), in path order.
// Nothing when the path is empty or names no mailbox source. Never throws.
std::vector<SourceFile> find_source_files(const std::filesystem::path& store_path);

// ISO 8601 UTC, whole seconds: "2025-03-01T13:02:07Z".
std::string utc_iso_text(std::int64_t unix_ns);

// The digest of a message folder: the SHA-256 of its sorted lines "name<TAB>sha256\n", name the
// message file's path relative to the folder ('/'-separated) and sha256 that of its bytes.
// Nothing when a file cannot be read.
std::optional<std::string> folder_digest(const SourceFile& folder,
                                         const std::atomic<bool>* stop = nullptr);

// The snapshot's entry of one file: path, kind, size, modified, sha256 (and count for a
// folder). earlier, an array of entries from an earlier run, gives the entry of a file whose
// kind, size and modification time are as they were there; the rest are read and hashed.
// sha256 is null for a file that could not be read. An empty array when stop is set midway.
nlohmann::ordered_json source_file_entries(const std::vector<SourceFile>& files,
                                           const nlohmann::ordered_json& earlier,
                                           const std::atomic<bool>* stop = nullptr);

// Hashes the store's source files in a thread of its own while the caller goes on reading
// its messages; result() waits for it. Destroying it early stops the hashing.
class SourceFileHashing {
 public:
  SourceFileHashing(std::filesystem::path store_path, nlohmann::ordered_json earlier);
  ~SourceFileHashing();
  SourceFileHashing(const SourceFileHashing&) = delete;
  SourceFileHashing& operator=(const SourceFileHashing&) = delete;

  // Whether result() would answer at once.
  bool ready() const;
  // The entries (an array), or null when the store has no file path (nothing to record).
  nlohmann::ordered_json result();

 private:
  std::atomic<bool> stop_{false};
  std::future<nlohmann::ordered_json> work_;
};

// One difference between the recorded entries and the files now.
struct SourceFileChange {
  std::string path;
  std::string what;                  // "changed", "gone" or "new"
  std::vector<std::string> details;  // "size 10 -> 11", "sha256 ab.. -> cd.."
};

// What changed from `recorded` to `now` (both arrays of entries), in path order.
std::vector<SourceFileChange> compare_source_files(const nlohmann::ordered_json& recorded,
                                                   const nlohmann::ordered_json& now);

}  // namespace kivrel::indexer
