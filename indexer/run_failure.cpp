/*
 * Turns the exception that ended a run into a progress error, console lines and a failure summary.
 * record_run_failure reduces the exception to text, picks a code for it and gives the same user
 * message to all three outputs. run_summary fills the fields that do not depend on the outcome.
 */
#include "indexer/run_failure.h"

#include <string>

#include "foundation/console.h"
#include "indexer/error_reporting.h"
#include "indexer/failure_classification.h"

namespace kivrel::indexer {

namespace {

// The pointer must not be null: rethrowing a null one is undefined.
std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown failure";
}

}  // namespace

IndexSummaryInput run_summary(Clock::time_point start_time, const IndexerSettings& settings,
                              const std::filesystem::path& snapshot) {
  IndexSummaryInput summary;
  summary.start_time = start_time;
  summary.end_time = Clock::now();
  summary.days_back = settings.days_back;
  summary.max_items = settings.max_items;
  summary.snapshot_file = snapshot;
  return summary;
}

void record_run_failure(const std::exception_ptr& failure_ptr, ProgressWriter& progress_file,
                        const std::filesystem::path& logs_dir, Clock::time_point start_time,
                        const IndexerSettings& settings, const std::filesystem::path& snapshot) {
  const std::string error_str = failure_text(failure_ptr);
  // The text has lost the exception's type, so a second rethrow tells a stop apart; a stop gets
  // its code directly instead of being classified by its text.
  bool stopped = false;
  try {
    std::rethrow_exception(failure_ptr);
  } catch (const RunStopped&) {
    stopped = true;
  } catch (...) {
  }
  const RunFailure failure =
      stopped ? RunFailure{error_str, RunFailureCode::kIdx001} : classify_run_failure(error_str);
  progress_file.write("error", 0, 0, stopped ? "Indexing stopped" : "Indexing failed", "", {},
                      failure.user_message);
  progress_file.flush();
  // The user's own stop is no failure to report.
  if (!stopped) log_run_failure(failure.code, error_str);
  console::print("[ERROR] " + failure.user_message);
  console::print("[ERROR] Raw exception: " + error_str);
  // Errors while writing the summary are swallowed so that they do not replace the failure being
  // recorded.
  try {
    IndexSummaryInput summary = run_summary(start_time, settings, snapshot);
    summary.inbox_stats = FolderStats{};
    summary.sent_stats = FolderStats{};
    summary.total_emails = 0;
    summary.status = "FAILED";
    summary.error = failure.user_message;
    write_index_summary(logs_dir, summary);
  } catch (...) {
  }
}

}  // namespace kivrel::indexer
