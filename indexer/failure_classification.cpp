/*
 * Turns a failed run's text into a user message and an error code by searching it for known
 * HRESULT numbers and phrases; the first match wins, and unmatched text is passed on behind
 * "Indexing failed: ".
 */
#include "indexer/failure_classification.h"

#include "foundation/unicode_text.h"

namespace kivrel::indexer {

namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

RunFailure classify_run_failure(std::string_view text) {
  // Serves the first two branches: -2147221008 alone gives kIdx002, while the same number beside
  // "CoInitialize" gives kIdx001.
  const RunFailureCode connection_code =
      contains(text, "CoInitialize") ? RunFailureCode::kIdx001 : RunFailureCode::kIdx002;
  if (contains(text, "-2147023174") || contains(text, "RPC server is unavailable")) {
    return {"Could not connect to Outlook. Please ensure Outlook is open and try again.",
            connection_code};
  }
  if (contains(text, "-2147221008") || contains(text, "CoInitialize has not been called")) {
    return {"COM initialisation error. Please restart Selvarin and try again.", connection_code};
  }
  // Lowercased so the phrases below match in any capitalisation.
  const std::string lower = unicode::lower(text);
  if (contains(text, "-2147024809") || contains(lower, "parámetro no es correcto") ||
      contains(lower, "parameter is incorrect")) {
    return {"Outlook configuration error. Please ensure Outlook is fully set up and try again.",
            RunFailureCode::kIdx001};
  }
  return {"Indexing failed: " + std::string(text), RunFailureCode::kIdx001};
}

}  // namespace kivrel::indexer
