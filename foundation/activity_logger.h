#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

// The activity log: what the user did in the main interface, kept in a ring in memory and
// written to "kivrel_activity.log" only every `flush_every` entries, at snapshots and at shutdown.
namespace kivrel::activity {

using Json = nlohmann::ordered_json;

// "{%Y-%m-%d %H:%M:%S} {type's text}\n" for one entry (timestamp, type, detail fields).
std::string format_entry_line(const Json& entry);

class ActivityLogger {
 public:
  static constexpr size_t kMaxEntries = 200;
  static constexpr size_t kFlushEvery = 100;

  // Creates `log_dir` when missing and reports how many lines an existing log file holds; those
  // lines are not restored, so the run's first flush replaces the file.
  explicit ActivityLogger(std::filesystem::path log_dir, size_t max_entries = kMaxEntries,
                          size_t flush_every = kFlushEvery);

  // Adds an entry stamped now; the entry that makes the count a multiple of `flush_every`
  // flushes. Safe from any thread.
  void log(std::string_view event_type, const Json& details = Json::object());
  // Rewrites the file when entries were added since the last successful flush.
  void flush();
  // Writes "snapshot_{%Y-%m-%d_%H%M%S}.txt" beside the log, then flushes; the snapshot's
  // path, or the empty text when it could not be written.
  std::string snapshot();
  // Adds the shutdown entry and flushes.
  void shutdown();
  // For a process other than the one that keeps the log (an export from the command line):
  // adds one entry to the file as it stands instead of rewriting it from this ring, which would
  // drop the lines the keeping process wrote. False when the file could not be written.
  bool append_to_file(std::string_view event_type, const Json& details = Json::object());

  size_t buffered() const;
  const std::filesystem::path& log_file() const { return log_file_; }

 private:
  void flush_locked();

  mutable std::mutex mutex_;
  std::deque<Json> buffer_;
  size_t max_entries_;
  size_t flush_every_;
  size_t event_count_ = 0;
  bool dirty_ = false;
  std::filesystem::path log_dir_;
  std::filesystem::path log_file_;
};

// The process-wide log in the data directory's logs folder, created at first use.
ActivityLogger& activity_log();

void log_search(std::string_view query, long long results, double duration,
                ActivityLogger& to = activity_log());
void log_thread_view(std::string_view thread_id, long long email_count = 0,
                     ActivityLogger& to = activity_log());
void log_email_open(std::string_view email_id, ActivityLogger& to = activity_log());
void log_filter(std::string_view filter_type, const Json& value, long long results,
                ActivityLogger& to = activity_log());
void log_export(std::string_view format_type, long long count, ActivityLogger& to = activity_log());
void log_error(std::string_view endpoint, std::string_view error, int status = 0,
               ActivityLogger& to = activity_log());
void log_startup(std::string_view version, ActivityLogger& to = activity_log());

}  // namespace kivrel::activity
