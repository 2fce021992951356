/*
 * Reads UTF-8 one code point at a time and applies white-space, case and accent rules to each.
 * Decoding reports a malformed byte as kInvalid with length 1, which lets the loops step over it
 * and copy it unchanged. Lower-casing comes before accent folding and word splitting, because the
 * folding tables hold only lower-case entries or map both cases alike. The only shared state is a
 * locale handle, created on first use and kept for the life of the process.
 */
#include "foundation/unicode_text.h"

#include <locale.h>
#include <wctype.h>

namespace kivrel::unicode {

namespace {

constexpr char32_t kInvalid = kInvalidByte;

// Decodes the code point starting at text[i]; an invalid sequence yields kInvalid over one byte.
char32_t decode(std::string_view text, std::size_t i, std::size_t& len) {
  // The caller must pass i < text.size(). Setting len to 1 first means every failed return still
  // moves a scanning loop forward by one byte.
  const auto b0 = static_cast<unsigned char>(text[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  std::size_t need;
  char32_t c;
  // C0 and C1 could only start overlong forms, and F5 upwards only values above U+10FFFF, so
  // neither is accepted as a lead byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, c = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, c = b0 & 0x07;
  } else {
    return kInvalid;
  }
  // i + need is the index of the last byte required, so reaching size() means the sequence is cut
  // off.
  if (i + need >= text.size()) return kInvalid;
  for (std::size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return kInvalid;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    c = (c << 6) | (b & 0x3F);
  }
  // Some bad values pass the lead-byte test: E0 80 A0 gives 0x20 (overlong), ED A0 80 gives 0xD800
  // (surrogate) and F4 90 80 80 gives 0x110000.
  const bool overlong = (need == 2 && c < 0x800) || (need == 3 && c < 0x10000);
  if (overlong || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return kInvalid;
  len = need + 1;
  return c;
}

}  // namespace

// Does not validate c; kInvalid must be handled by the caller before it gets here, as it would be
// written as four meaningless bytes.
void encode_append(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

namespace {

// The C.UTF-8 locale carries the Unicode simple case mappings; made once, never freed.
locale_t utf8_locale() {
  // Null when the system lacks this locale, so callers test it before use. Initialisation of a
  // local static is thread-safe.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

char32_t simple_lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  const locale_t loc = utf8_locale();
  // Without the locale, letters outside ASCII stay as they are.
  return loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc)) : c;
}

bool is_cased(char32_t c) {
  if (c == kInvalid) return false;
  const locale_t loc = utf8_locale();
  if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  if (!loc) return false;
  const auto w = static_cast<wint_t>(c);
  // A letter counts as cased when either mapping changes it; scripts without case, such as
  // Japanese, give false.
  return towlower_l(w, loc) != w || towupper_l(w, loc) != w;
}

// Characters that is_final_sigma looks past in both directions, so an apostrophe or combining
// accent does not count as the end of a word.
bool is_case_ignorable(char32_t c) {
  return (c >= 0x300 && c <= 0x36F) || c == '\'' || c == '.' || c == ':' || c == '^' || c == '`' ||
         c == 0xAD || c == 0xB7 || c == 0x2018 || c == 0x2019;
}

// Capital sigma becomes final sigma at the end of a word: after a cased letter and not before one.
bool is_final_sigma(std::string_view text, std::size_t at, std::size_t len) {
  bool before = false;
  for (std::size_t i = at; i > 0;) {
    // Steps back over at most three continuation bytes to find where the preceding character
    // starts.
    std::size_t start = i - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && i - start < 4)
      --start;
    std::size_t l;
    const char32_t c = decode(text, start, l);
    // The decoded character must end exactly at i; otherwise the bytes before it are malformed and
    // count as no letter.
    if (start + l != i) break;
    if (is_case_ignorable(c)) {
      i = start;
      continue;
    }
    before = is_cased(c);
    break;
  }
  if (!before) return false;
  // The first character that is not ignorable decides; running out of text also means the word has
  // ended.
  for (std::size_t i = at + len; i < text.size();) {
    std::size_t l;
    const char32_t c = decode(text, i, l);
    if (is_case_ignorable(c)) {
      i += l;
      continue;
    }
    return !is_cased(c);
  }
  return true;
}

// Base letters of the lower-case Latin-1 and Latin Extended-A letters, from U+00DF on; upper
// case is lowered before the lookup. "" keeps the character.
constexpr const char* kLatin1[] = {"ss", "a", "a", "a", "a", "a",  "a", "ae", "c",
                                   "e",  "e", "e", "e", "i", "i",  "i", "i",  // DF-EF
                                   "d",  "n", "o", "o", "o", "o",  "o", "",   "o",
                                   "u",  "u", "u", "u", "y", "th", "y"};  // F0-FF
constexpr const char* kExtendedA[] = {
    "a", "a", "a",  "a",  "a", "a", "c", "c", "c", "c", "c", "c", "c", "c", "d", "d",   // 100-10F
    "d", "d", "e",  "e",  "e", "e", "e", "e", "e", "e", "e", "e", "g", "g", "g", "g",   // 110-11F
    "g", "g", "g",  "g",  "h", "h", "h", "h", "i", "i", "i", "i", "i", "i", "i", "i",   // 120-12F
    "i", "i", "ij", "ij", "j", "j", "k", "k", "k", "l", "l", "l", "l", "l", "l", "l",   // 130-13F
    "l", "l", "l",  "n",  "n", "n", "n", "n", "n", "n", "n", "n", "o", "o", "o", "o",   // 140-14F
    "o", "o", "oe", "oe", "r", "r", "r", "r", "r", "r", "s", "s", "s", "s", "s", "s",   // 150-15F
    "s", "s", "t",  "t",  "t", "t", "t", "t", "u", "u", "u", "u", "u", "u", "u", "u",   // 160-16F
    "u", "u", "u",  "u",  "w", "w", "y", "y", "y", "z", "z", "z", "z", "z", "z", "s"};  // 170-17F
// The tables are indexed by c - 0xDF and c - 0x100, so a missing entry would shift every later
// letter and allow a read past the end.
static_assert(std::size(kLatin1) == 0x100 - 0xDF);
static_assert(std::size(kExtendedA) == 0x80);

}  // namespace

char32_t decode_at(std::string_view text, std::size_t i, std::size_t& length) {
  return decode(text, i, length);
}

bool is_decimal_digit(char32_t c) {
  // First code points of the Nd ranges (Unicode 14); each range runs ten digits, except the
  // mathematical digits at U+1D7CE, which run fifty.
  static constexpr char32_t kStarts[] = {
      0x30,    0x660,   0x6F0,   0x7C0,   0x966,   0x9E6,   0xA66,   0xAE6,   0xB66,
      0xBE6,   0xC66,   0xCE6,   0xD66,   0xDE6,   0xE50,   0xED0,   0xF20,   0x1040,
      0x1090,  0x17E0,  0x1810,  0x1946,  0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,
      0x1C40,  0x1C50,  0xA620,  0xA8D0,  0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,
      0xFF10,  0x104A0, 0x10D30, 0x11066, 0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450,
      0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0, 0x11950, 0x11C50, 0x11D50, 0x11DA0,
      0x16A60, 0x16AC0, 0x16B50, 0x1E140, 0x1E2F0, 0x1E950, 0x1FBF0};
  if (c < 0x80) return c >= '0' && c <= '9';
  if (c >= 0x1D7CE && c <= 0x1D7FF) return true;
  // U+0665 matches the start 0x660, being less than ten above it.
  for (char32_t s : kStarts)
    if (c >= s && c < s + 10) return true;
  return false;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len;
    const char32_t c = decode(text, begin, len);
    if (c == kInvalid || !is_space(c)) break;
    begin += len;
  }
  std::size_t end = text.size();
  // Works backwards as is_final_sigma does, and never before begin, so text made only of blanks
  // yields an empty view.
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
           end - start < 4)
      --start;
    std::size_t len;
    const char32_t c = decode(text, start, len);
    if (c == kInvalid || start + len != end || !is_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string lower(std::string_view text) {
  std::string out;
  lower_append(text, out);
  return out;
}

void lower_append(std::string_view text, std::string& out) {
  // May reallocate out, so text must not be a view into it.
  out.reserve(out.size() + text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out += static_cast<char>((b >= 'A' && b <= 'Z') ? b + 32 : b);
      ++i;
      continue;
    }
    std::size_t len;
    const char32_t c = decode(text, i, len);
    if (c == kInvalid) {
      out += text[i];
    } else if (c == 0x130) {
      // U+0130 becomes two code points, i and the combining dot U+0307, which a one-to-one mapping
      // cannot give. Folding later drops the dot.
      out += "i\xCC\x87";
    } else if (c == 0x3A3) {
      encode_append(is_final_sigma(text, i, len) ? 0x3C2 : 0x3C3, out);
    } else {
      encode_append(simple_lower(c), out);
    }
    i += len;
  }
}

std::size_t length(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) {
    std::size_t len;
    decode(text, i, len);
    i += len;
  }
  return n;
}

std::size_t valid_length_at(std::string_view text, std::size_t i) {
  std::size_t len;
  return decode(text, i, len) == kInvalid ? 0 : len;
}

bool is_valid(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = valid_length_at(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::size_t space_length_at(std::string_view text, std::size_t pos) {
  const auto b = static_cast<unsigned char>(text[pos]);
  // Answers for ASCII without decoding; the set must match is_space for the values below 0x80.
  if (b < 0x80) return (b == ' ' || (b >= 0x09 && b <= 0x0D) || (b >= 0x1C && b <= 0x1F)) ? 1 : 0;
  std::size_t len;
  const char32_t c = decode(text, pos, len);
  return c != kInvalid && is_space(c) ? len : 0;
}

std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n\f\v";
  const auto b = text.find_first_not_of(kBlanks);
  // With nothing but blanks, b is npos and the substr below would throw; this returns an empty
  // view at the end of text.
  if (b == std::string_view::npos) return text.substr(text.size());
  return text.substr(b, text.find_last_not_of(kBlanks) - b + 1);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if ((x >= 'A' && x <= 'Z' ? x + 32 : x) != (y >= 'A' && y <= 'Z' ? y + 32 : y)) return false;
  }
  return true;
}

bool iequals(std::string_view a, std::string_view b) {
  const auto ascii = [](std::string_view s) {
    for (unsigned char c : s)
      if (c >= 0x80) return false;
    return true;
  };
  // Pure ASCII avoids two allocations. The general path cannot compare sizes first, since
  // lower-casing may change the byte length: U+0130 grows from two bytes to three.
  if (ascii(a) && ascii(b)) return ascii_iequals(a, b);
  return lower(a) == lower(b);
}

void fold_lowered_append(std::string_view text, std::string& out, bool collapse_blanks) {
  bool blank = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (collapse_blanks) {
      if (const std::size_t w = space_length_at(text, i)) {
        // Only remembers the blank; it is written when something follows, so a trailing run leaves
        // nothing. If out already holds text, a leading run becomes a separator.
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
             !(collapse_blanks && space_length_at(text, j)))
        ++j;
      out.append(text, i, j - i);
      i = j;
      continue;
    }
    std::size_t n = 1;
    const char32_t c = decode(text, i, n);
    // Dropped, so e followed by U+0301 folds to plain e.
    if (c >= 0x300 && c <= 0x36F) {
      // a combining accent of a decomposed letter
    } else if (c >= 0xDF && c <= 0xFF && *kLatin1[c - 0xDF]) {
      out += kLatin1[c - 0xDF];
    } else if (c >= 0x100 && c <= 0x17F) {
      out += kExtendedA[c - 0x100];
    } else if (c >= 0x218 && c <= 0x21B) {
      out += c < 0x21A ? 's' : 't';  // Romanian comma-below letters
    } else if (c == kInvalid) {
      out.push_back(text[i]);
    } else {
      encode_append(c, out);
    }
    i += n;
  }
}

std::string fold(std::string_view text) {
  std::string out;
  // Lowering first matters: É becomes U+00E9, which kLatin1 covers, while U+00C9 lies below the
  // table.
  fold_lowered_append(lower(text), out, false);
  return out;
}

std::vector<std::string> words(std::string_view text) {
  const std::string lowered = lower(text);
  const std::string_view s = lowered;
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (const std::size_t w = space_length_at(s, i)) {
      i += w;
      continue;
    }
    // The scan below can advance by single bytes because a continuation byte never decodes as
    // white space, so no character is split.
    const std::size_t start = i;
    while (i < s.size() && !space_length_at(s, i)) ++i;
    out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace kivrel::unicode
