#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Text helpers with the meaning users of the stored mail expect: Unicode white space and
// Unicode lower-casing over UTF-8. Invalid UTF-8 bytes pass through unchanged.
namespace kivrel::unicode {

inline constexpr char32_t kInvalidByte = 0xFFFFFFFF;

// The code point at text[i] and its byte length; an invalid sequence gives kInvalidByte, length 1.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t& length);

bool is_space(char32_t c);
// A character of Unicode category Nd (any script's decimal digit).
bool is_decimal_digit(char32_t c);
// Strips leading and trailing Unicode white space.
std::string_view trim(std::string_view text);
// Full lower-casing (including the final-sigma rule and U+0130 to "i̇").
std::string lower(std::string_view text);
// The same, appended to `out`.
void lower_append(std::string_view text, std::string& out);
// Number of characters (code points); an invalid byte counts as one.
std::size_t length(std::string_view text);

}  // namespace kivrel::unicode
