/*
 * Trims and shortens UTF-8 text by code point. Both text functions walk the input with decode,
 * which reports how many bytes to step, and ask is_unicode_space about each result. They copy the
 * original bytes rather than encoding again, so malformed bytes that are kept pass through
 * unchanged.
 */
#include "indexer/unicode_space.h"

#include <algorithm>

namespace kivrel::indexer {

namespace {

// Decodes one code point at text[i]; a malformed byte is taken as itself (length 1), so no
// input can stall the scan.
char32_t decode(std::string_view text, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  auto cont = [&](std::size_t k) {
    return i + k < text.size() && (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
  };
  auto at = [&](std::size_t k) { return static_cast<char32_t>(text[i + k] & 0x3F); };
  // For the bytes C3 A9 this gives (3 << 6) | 0x29 = 0xE9.
  if (b0 >= 0xC0 && b0 < 0xE0 && cont(1)) {
    len = 2;
    return (static_cast<char32_t>(b0 & 0x1F) << 6) | at(1);
  }
  if (b0 >= 0xE0 && b0 < 0xF0 && cont(1) && cont(2)) {
    len = 3;
    return (static_cast<char32_t>(b0 & 0x0F) << 12) | (at(1) << 6) | at(2);
  }
  if (b0 >= 0xF0 && b0 < 0xF8 && cont(1) && cont(2) && cont(3)) {
    len = 4;
    return (static_cast<char32_t>(b0 & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
  }
  len = 1;
  return b0;
}

}  // namespace

bool is_unicode_space(char32_t c) {
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return true;
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string trim_unicode(std::string_view text) {
  // first == text.size() means no visible character has been found yet; last is the byte just
  // after the latest one.
  std::size_t first = text.size(), last = 0;
  for (std::size_t i = 0, len = 0; i < text.size(); i += len) {
    if (!is_unicode_space(decode(text, i, len))) {
      if (first == text.size()) first = i;
      last = i + len;
    }
  }
  if (first == text.size()) return {};
  return std::string(text.substr(first, last - first));
}

std::string collapse_snippet(std::string_view text, std::size_t window, std::size_t length) {
  std::string out;
  // A code point takes at most four bytes in UTF-8.
  out.reserve(std::min(text.size(), length * 4));
  std::size_t chars_in = 0, chars_out = 0;
  bool pending_space = false;
  for (std::size_t i = 0, len = 0; i < text.size() && chars_in < window && chars_out < length;
       i += len, ++chars_in) {
    const char32_t c = decode(text, i, len);
    if (is_unicode_space(c)) {
      // The blank is written when the next visible character comes, so trailing white space leaves
      // none.
      pending_space = chars_out > 0;  // leading white space is dropped
      continue;
    }
    if (pending_space) {
      out.push_back(' ');
      pending_space = false;
      // The blank counts too: "a b" with length 2 gives "a ".
      if (++chars_out == length) break;
    }
    out.append(text.substr(i, len));
    ++chars_out;
  }
  return out;
}

}  // namespace kivrel::indexer
