/*
 * Walks the text once by code point and stops when either limit is met, so a long body costs no
 * more than its window.
 */
#include "indexer/body_snippet.h"

#include <algorithm>

#include "foundation/unicode_text.h"

namespace kivrel::indexer {

std::string collapse_snippet(std::string_view text, std::size_t window, std::size_t length) {
  std::string out;
  out.reserve(std::min(text.size(), length * 4));
  std::size_t chars_in = 0, chars_out = 0;
  bool pending_space = false;
  for (std::size_t i = 0, len = 0; i < text.size() && chars_in < window && chars_out < length;
       i += len, ++chars_in) {
    const char32_t c = unicode::decode_at(text, i, len);
    if (c != unicode::kInvalidByte && unicode::is_space(c)) {
      // The blank waits for a visible character, so white space at the end adds nothing.
      pending_space = chars_out > 0;  // leading white space is dropped
      continue;
    }
    if (pending_space) {
      out.push_back(' ');
      pending_space = false;
      // "ab cd" with length 3 stops here as "ab ".
      if (++chars_out == length) break;
    }
    out.append(text.substr(i, len));
    ++chars_out;
  }
  return out;
}

}  // namespace kivrel::indexer
