#pragma once

#include <cstdint>
#include <string>

#include "indexer/failure_classification.h"

namespace kivrel::indexer {

// The indexer's error codes, logged through the registry with their context.
void log_folder_not_found(const std::string& folder_path);                   // SV-IDX_003
void log_folder_limit_reached(const std::string& folder, std::int64_t max);  // SV-IDX_004
void log_run_failure(RunFailureCode code, const std::string& exception);     // 001 or 002

}  // namespace kivrel::indexer
