#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kivrel::indexer {

// Unicode white space as str.isspace() knows it (ASCII blanks, U+001C..U+001F, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_space(char32_t c);

// Removes leading and trailing Unicode white space from UTF-8 text.
std::string trim_unicode(std::string_view text);

// The body snippet: at most `window` characters of text, every run of white space made one
// blank, trimmed, then at most `length` characters. Counts code points, not bytes.
std::string collapse_snippet(std::string_view text, std::size_t window, std::size_t length);

}  // namespace kivrel::indexer
