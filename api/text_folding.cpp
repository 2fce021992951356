/*
 * Reduces text to lower-case letters without accents, so that differently typed forms of a word
 * compare equal. fold_text lowers its input first and hands it to fold_lowered, which copies ASCII
 * runs whole and looks up other Latin letters in two tables indexed by code point. Characters
 * outside the tables are encoded again by append_utf8. Callers of fold_lowered must lower the text
 * themselves, because ASCII capitals pass through unchanged.
 */
#include "api/text_folding.h"

#include "api/text_functions.h"
#include "thread_builder/unicode_text.h"

namespace kivrel::api {

namespace {

// Base letters of the lower-case Latin-1 and Latin Extended-A letters, from U+00DF on; upper
// case is lowered before the lookup. "" keeps the character.
constexpr const char* kLatin1[] = {"ss", "a", "a", "a", "a", "a",  "a", "ae", "c",
                                   "e",  "e", "e", "e", "i", "i",  "i", "i",  // DF-EF
                                   "d",  "n", "o", "o", "o", "o",  "o", "",   "o",
                                   "u",  "u", "u", "u", "y", "th", "y"};  // F0-FF
// Indexed by code point minus 0x100: U+0142 gives 0x42, the third entry of the row for 140-14F,
// which is "l".
constexpr const char* kExtendedA[] = {
    "a", "a", "a",  "a",  "a", "a", "c", "c", "c", "c", "c", "c", "c", "c", "d", "d",   // 100-10F
    "d", "d", "e",  "e",  "e", "e", "e", "e", "e", "e", "e", "e", "g", "g", "g", "g",   // 110-11F
    "g", "g", "g",  "g",  "h", "h", "h", "h", "i", "i", "i", "i", "i", "i", "i", "i",   // 120-12F
    "i", "i", "ij", "ij", "j", "j", "k", "k", "k", "l", "l", "l", "l", "l", "l", "l",   // 130-13F
    "l", "l", "l",  "n",  "n", "n", "n", "n", "n", "n", "n", "n", "o", "o", "o", "o",   // 140-14F
    "o", "o", "oe", "oe", "r", "r", "r", "r", "r", "r", "s", "s", "s", "s", "s", "s",   // 150-15F
    "s", "s", "t",  "t",  "t", "t", "t", "t", "u", "u", "u", "u", "u", "u", "u", "u",   // 160-16F
    "u", "u", "u",  "u",  "w", "w", "y", "y", "y", "z", "z", "z", "z", "z", "z", "s"};  // 170-17F
// The lookups subtract the first code point without a further bounds check, so a lost or added
// entry must stop the build.
static_assert(std::size(kLatin1) == 0x100 - 0xDF);
static_assert(std::size(kExtendedA) == 0x80);

// U+20AC, for example, takes the three-byte branch and becomes E2 82 AC. The caller handles
// kInvalidByte before it gets here.
void append_utf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

void fold_lowered(std::string_view text, std::string& out, bool words) {
  bool blank = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (words) {
      if (const std::size_t w = whitespace_length_at(text, i)) {
        // The blank is only noted and gets written before the next character, so trailing white
        // space leaves nothing. The test looks at `out`, not `text`: if the caller's string
        // already holds something, leading white space yields one separating blank.
        blank = !out.empty();
        i += w;
        continue;
      }
      if (blank) out.push_back(' ');
      blank = false;
    }
    if (b < 0x80) {
      // A run of plain ASCII up to the next blank or other letter, copied whole.
      std::size_t j = i + 1;
      while (j < text.size() && static_cast<unsigned char>(text[j]) < 0x80 &&
             !(words && whitespace_length_at(text, j)))
        ++j;
      out.append(text, i, j - i);
      i = j;
      continue;
    }
    std::size_t n = 1;
    const char32_t c = unicode::decode_at(text, i, n);
    // The base letter has already been copied, so "e" followed by U+0301 ends up as "e", just like
    // the single character U+00E9.
    if (c >= 0x300 && c <= 0x36F) {
      // a combining accent of a decomposed letter
    } else if (c >= 0xDF && c <= 0xFF && *kLatin1[c - 0xDF]) {
      // The division sign U+00F7 has an empty entry, fails the condition and is kept by the last
      // branch.
      out += kLatin1[c - 0xDF];
    } else if (c >= 0x100 && c <= 0x17F) {
      out += kExtendedA[c - 0x100];
    } else if (c >= 0x218 && c <= 0x21B) {
      out += c < 0x21A ? 's' : 't';  // Romanian comma-below letters
    } else if (c == unicode::kInvalidByte) {
      // Bytes that are not valid UTF-8 are passed on as they are.
      out.push_back(text[i]);
    } else {
      append_utf8(c, out);
    }
    i += n;
  }
}

std::string fold_text(std::string_view text) {
  std::string out;
  fold_lowered(unicode::lower(text), out, false);
  return out;
}

}  // namespace kivrel::api
