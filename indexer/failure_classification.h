#pragma once

#include <string>
#include <string_view>

namespace kivrel::indexer {

// Which indexer error code a failed run logs.
enum class RunFailureCode { kIdx001, kIdx002 };

struct RunFailure {
  std::string user_message;
  RunFailureCode code;
};

// Chooses the user message and error code of a failed run from the failure's text, which
// carries Outlook's HRESULT in signed decimal when Outlook was the cause.
RunFailure classify_run_failure(std::string_view error_text);

}  // namespace kivrel::indexer
