#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kivrel::indexer {

// The body snippet: at most `window` characters of text, every run of white space made one
// blank, trimmed, then at most `length` characters. Counts code points, not bytes.
std::string collapse_snippet(std::string_view text, std::size_t window, std::size_t length);

}  // namespace kivrel::indexer
