/*
 * Turns JSON values and integers into text for people to read, each function working only from its
 * argument.
 */
#include "foundation/text_format.h"

namespace kivrel {

std::string display_text(const nlohmann::ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_null()) return "None";
  // Compact, on one line; the replace handler substitutes U+FFFD for invalid UTF-8 inside
  // containers, where the default would throw.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string with_thousands(long long value) {
  const bool negative = value < 0;
  // Unsigned arithmetic keeps the most negative value representable.
  unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(value)
                                          : static_cast<unsigned long long>(value);
  std::string digits = std::to_string(magnitude);
  std::string out;
  const size_t n = digits.size();
  for (size_t i = 0; i < n; ++i) {
    // For 1234567, n is 7, so commas precede i = 1 and i = 4, where six and three digits remain.
    if (i > 0 && (n - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return negative ? "-" + out : out;
}

}  // namespace kivrel
