#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Text helpers with the meaning users of the stored mail expect: Unicode white space and
// Unicode lower-casing over UTF-8. Invalid UTF-8 bytes pass through unchanged.
namespace kivrel::unicode {

bool is_space(char32_t c);
// Strips leading and trailing Unicode white space.
std::string_view trim(std::string_view text);
// Full lower-casing (including the final-sigma rule and U+0130 to "i̇").
std::string lower(std::string_view text);
// Number of characters (code points); an invalid byte counts as one.
std::size_t length(std::string_view text);

}  // namespace kivrel::unicode
