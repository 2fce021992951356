#pragma once

// How a run ends in failure, and the summary fields both of its ends share.

#include <exception>
#include <filesystem>

#include "indexer/index_summary.h"
#include "indexer/kivrel_pellwick_export_enhanced.h"
#include "indexer/progress_writer.h"

namespace kivrel::indexer {

// The summary fields every run has, whether it succeeded or failed: its settings, snapshot
// and times, ending now.
IndexSummaryInput run_summary(Clock::time_point start_time, const IndexerSettings& settings,
                              const std::filesystem::path& snapshot);

// The run's failure path: progress error record, error code, console lines, failure summary.
// The caller re-throws the failure.
void record_run_failure(const std::exception_ptr& failure_ptr, ProgressWriter& progress_file,
                        const std::filesystem::path& logs_dir, Clock::time_point start_time,
                        const IndexerSettings& settings, const std::filesystem::path& snapshot);

}  // namespace kivrel::indexer
