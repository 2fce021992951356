#pragma once

// Header text decoding (RFC 2047) done word by word. GMime drops the second of two adjacent
// base64 words in the same charset when the first ends in "=" padding, so unstructured
// headers are decoded here, and address headers are repaired before GMime parses them.

#include <string>
#include <string_view>

namespace kivrel::outlook {

// Unfolds and decodes an unstructured header value to UTF-8. Raw 8-bit text that is not
// mostly UTF-8 is taken as windows-1252. Never throws.
std::string decode_header_text(std::string_view raw);

// Rewrites runs of adjacent encoded-words of one charset into a single base64 word, so that a
// structured parser decodes them whole. Other text is left as it is.
std::string merge_encoded_words(std::string_view raw);

// Bytes in the named charset to UTF-8. Text declared UTF-8 (or ASCII, or undeclared) that is
// mostly valid keeps its UTF-8 with each invalid byte replaced by U+FFFD; otherwise, and for
// unknown charsets, windows-1252, then replacing what cannot be converted.
std::string to_utf8(std::string_view bytes, std::string_view charset);

// Base64 that tolerates missing padding, line breaks and stray characters.
std::string base64_decode(std::string_view text);

}  // namespace kivrel::outlook
