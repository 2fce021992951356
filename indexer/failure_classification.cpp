#include "indexer/failure_classification.h"

#include <cctype>

namespace kivrel::indexer {

namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Lower-cases ASCII and the Latin-1 capitals (UTF-8 C3 80..C3 9E), which covers the accented
// letters of the localised Outlook messages matched here.
std::string latin_lower(std::string_view text) {
  std::string out(text);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    if (c < 0x80) {
      out[i] = static_cast<char>(std::tolower(c));
    } else if (c == 0xC3 && i + 1 < out.size()) {
      const auto next = static_cast<unsigned char>(out[i + 1]);
      if (next >= 0x80 && next <= 0x9E && next != 0x97) out[i + 1] = static_cast<char>(next + 0x20);
      ++i;
    }
  }
  return out;
}

}  // namespace

RunFailure classify_run_failure(std::string_view text) {
  const RunFailureCode connection_code =
      contains(text, "CoInitialize") ? RunFailureCode::kIdx001 : RunFailureCode::kIdx002;
  if (contains(text, "-2147023174") || contains(text, "RPC server is unavailable")) {
    return {"Could not connect to Outlook. Please ensure Outlook is open and try again.",
            connection_code};
  }
  if (contains(text, "-2147221008") || contains(text, "CoInitialize has not been called")) {
    return {"COM initialisation error. Please restart Selvarin and try again.", connection_code};
  }
  const std::string lower = latin_lower(text);
  if (contains(text, "-2147024809") || contains(lower, "parámetro no es correcto") ||
      contains(lower, "parameter is incorrect")) {
    return {"Outlook configuration error. Please ensure Outlook is fully set up and try again.",
            RunFailureCode::kIdx001};
  }
  return {"Indexing failed: " + std::string(text), RunFailureCode::kIdx001};
}

}  // namespace kivrel::indexer
