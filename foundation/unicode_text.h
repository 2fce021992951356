#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The text rules every part of the program shares, over UTF-8: Unicode white space, Unicode
// lower-casing, accent folding and query words. Invalid UTF-8 bytes pass through unchanged.
namespace kivrel::unicode {

inline constexpr char32_t kInvalidByte = 0xFFFFFFFF;

// The code point at text[i] and its byte length; an invalid sequence gives kInvalidByte, length 1.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t& length);
// The byte length of the well-formed character at text[i] (no overlong form, surrogate or code
// point above U+10FFFF), 0 when the bytes there are not one.
std::size_t valid_length_at(std::string_view text, std::size_t i);
// Whether all of `text` is well-formed UTF-8.
bool is_valid(std::string_view text);
// Appends the UTF-8 form of a code point.
void encode_append(char32_t c, std::string& out);

bool is_space(char32_t c);
// A character of Unicode category Nd (any script's decimal digit).
bool is_decimal_digit(char32_t c);
// The byte length of the white-space character at text[pos], 0 when there is none.
std::size_t space_length_at(std::string_view text, std::size_t pos);
// Strips leading and trailing Unicode white space.
std::string_view trim(std::string_view text);
// Strips the ASCII white space that protocol text (mail headers, HTTP fields) is padded with,
// and nothing else: a no-break space in a header value is content.
std::string_view trim_ascii(std::string_view text);

// Full lower-casing (including the final-sigma rule and U+0130 to "i̇").
std::string lower(std::string_view text);
// The same, appended to `out`.
void lower_append(std::string_view text, std::string& out);
// Equal after lower-casing.
bool iequals(std::string_view a, std::string_view b);
// Equal ignoring ASCII case only, as protocol names (HTTP header names, schemes) compare.
bool ascii_iequals(std::string_view a, std::string_view b);

// Lower-cased, with the accents of Latin letters dropped ("Małgorzata" -> "malgorzata",
// "Straße" -> "strasse"), so a word typed without them finds the accented form.
std::string fold(std::string_view text);
// Appends already lower-cased `text` folded as above. With `collapse_blanks`, runs of white space
// become single blanks and none is left at either end.
void fold_lowered_append(std::string_view text, std::string& out, bool collapse_blanks);

// Lower-cased and split at runs of white space; never an empty word.
std::vector<std::string> words(std::string_view text);

// Number of characters (code points); an invalid byte counts as one.
std::size_t length(std::string_view text);

}  // namespace kivrel::unicode
