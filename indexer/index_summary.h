#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "indexer/passed_over.h"

namespace kivrel::indexer {

using Clock = std::chrono::system_clock;

// Figures of one folder of a run: events taken, seconds spent, events per second.
struct FolderStats {
  std::int64_t emails = 0;
  double time = 0;
  double speed = 0;
};

struct HeaderStats {
  std::int64_t message_id = 0;
  std::int64_t in_reply_to = 0;
  std::int64_t conv_index = 0;
  std::int64_t cc = 0;
  double message_id_pct = 0;
  double in_reply_to_pct = 0;
  double conv_index_pct = 0;
  double cc_pct = 0;
};

struct ThreadStats {
  std::int64_t count = 0;
  double avg_size = 0;
  std::int64_t max_size = 0;
  std::int64_t orphaned = 0;
  std::optional<Clock::time_point> start_time;
  std::optional<Clock::time_point> end_time;
  std::optional<HeaderStats> headers;
};

// What one run tells the summary. An absent optional is the "empty record" of the layout.
struct IndexSummaryInput {
  Clock::time_point start_time;
  Clock::time_point end_time;
  std::int64_t days_back = 0;
  std::int64_t max_items = 0;
  std::optional<FolderStats> inbox_stats;
  std::optional<FolderStats> sent_stats;
  // Folders that held items other than mail; only those with some are shown.
  std::vector<PassedOver> passed_over;
  std::optional<ThreadStats> thread_stats;
  std::int64_t total_emails = 0;
  std::filesystem::path snapshot_file;
  std::string status = "SUCCESS";
  std::optional<std::string> error;
};

// The text of the full form, or of the failure form when the status is "FAILED" with an error.
std::string render_index_summary(const IndexSummaryInput& in);

// Writes "refresh_data_{start}.txt" into logs_dir (created when missing) and answers its path,
// or the empty text when it could not be written. Prints the "[SUMMARY]" line either way.
std::string write_index_summary(const std::filesystem::path& logs_dir, const IndexSummaryInput& in);

// The short form for callers that know only a total and a duration; named after the current time.
std::string render_simple_index_summary(Clock::time_point now, std::int64_t total_emails,
                                        double duration_seconds, const std::string& status,
                                        const std::optional<std::string>& error);
std::string write_simple_index_summary(const std::filesystem::path& logs_dir,
                                       std::int64_t total_emails, double duration_seconds,
                                       const std::string& status = "SUCCESS",
                                       const std::optional<std::string>& error = std::nullopt);

}  // namespace kivrel::indexer
