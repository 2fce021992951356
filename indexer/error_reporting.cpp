/*
 * Logs the indexer's failures under their registry codes, each call packing its arguments into a
 * JSON object that log_only receives along with the code.
 */
#include "indexer/error_reporting.h"

#include "foundation/error_codes.h"

namespace kivrel::indexer {

void log_folder_not_found(const std::string& folder_path) {
  ErrorFields context = ErrorFields::object();
  context["folder_path"] = folder_path;
  log_only(SV::IDX_003, context);
}

void log_folder_limit_reached(const std::string& folder, std::int64_t max) {
  ErrorFields context = ErrorFields::object();
  context["folder"] = folder;
  context["max_items"] = max;
  log_only(SV::IDX_004, context);
}

void log_run_failure(RunFailureCode code, const std::string& exception) {
  ErrorFields context = ErrorFields::object();
  context["exception"] = exception;
  // Only kIdx002 selects IDX_002; a value added to the enum later would be logged as IDX_001.
  log_only(code == RunFailureCode::kIdx002 ? SV::IDX_002 : SV::IDX_001, context);
}

}  // namespace kivrel::indexer
