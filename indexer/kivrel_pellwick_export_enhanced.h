#pragma once

// The indexing run: reads the configured mailbox and writes the snapshot, the progress file
// and the run's summary. Full runs rebuild the snapshot; incremental runs merge what is newer
// than the last run into it.

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/config_manager.h"
#include "outlook/installation.h"
#include "storage/secrets_store.h"

namespace kivrel::indexer {

enum class RunMode { kFull, kIncremental };

// A run ended at the user's request (Ctrl+C or SIGTERM): the earlier snapshot stays, and the
// progress file says so.
struct RunStopped : std::runtime_error {
  RunStopped() : std::runtime_error("Indexing stopped by the user") {}
};

// "full" or "incremental"; nothing for any other text.
std::optional<RunMode> parse_run_mode(std::string_view text);
const char* run_mode_name(RunMode mode);

// Limit values of this size or more are lowered to it; the rest of the program shows it as
// "UNLIMITED".
inline constexpr std::int64_t kUnlimitedItems = 999999;

// Settings read from the configuration. The first read serves as the fallback when a later
// re-read fails; the mailbox name lives on between runs (an interactive choice sets it).
struct IndexerSettings {
  std::int64_t days_back = 180;  // the stored settings' default range
  std::int64_t max_items = 2000;
  std::string mailbox_name;
  std::vector<std::string> selected_folders;
};

// Where a run reads and writes. Owned by the caller; outlives the Indexer.
struct IndexerEnvironment {
  std::filesystem::path data_dir;  // snapshot and progress file
  std::filesystem::path logs_dir;  // index summaries
  const config::ConfigStore* config = nullptr;
  std::shared_ptr<outlook::Installation> installation;
  std::istream* input = &std::cin;  // answers of the interactive mailbox choice
};

// One indexer per data directory and process. Runs may come from any thread: each run takes
// an exclusive lock on the snapshot's lock file for its whole length, so a second run (in
// this process or another) waits until the first has finished, then runs in turn.
class Indexer {
 public:
  // The first use: reads the configuration into the settings, prints the item limit and
  // creates the secrets store.
  explicit Indexer(IndexerEnvironment env);

  // One run on the calling thread. Returns after success and after the two folder-resolution
  // failures (which leave an error record in the progress file and write no snapshot). Any
  // other failure is recorded (progress error record, error code, failure summary) and then
  // re-thrown unchanged. An interrupt (foundation/interrupts.h) stops it before the next item
  // or before the snapshot is written, with RunStopped.
  void run(RunMode mode);

  // The fixity check (indexer/fixity_check.cpp): reads every message of the indexed folders
  // again, within the snapshot's time range, and reports the messages whose source bytes'
  // SHA-256 no longer matches the snapshot's, those gone and those added since, on the
  // console, in a summary file in the logs folder and in the activity log. Never changes the
  // snapshot. Returns 0 when everything matches, 1 otherwise (also when there is no snapshot).
  int verify();

  std::filesystem::path snapshot_path() const;
  std::filesystem::path progress_path() const;
  IndexerSettings settings() const;

 private:
  IndexerEnvironment env_;
  IndexerSettings first_read_;
  mutable std::mutex settings_mutex_;
  IndexerSettings current_;
  LocalSecretsStore secrets_;
};

// The process's indexer over the data directory and the profile, made at first use.
Indexer& process_indexer();

// The indexer's entry: one run of process_indexer() in the given mode, on the calling thread.
void main(RunMode mode = RunMode::kFull);

}  // namespace kivrel::indexer
