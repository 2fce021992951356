/*
 * Pins down the UTF-8 text rules by literal input and expected output: lower-casing, trimming,
 * accent folding, word splitting and validation. Malformed bytes such as \xff appear in several
 * groups because the functions must neither drop them nor stop at them. Unicode-aware functions
 * are set beside their ASCII-only counterparts, so a change that merges the two behaviours fails
 * here.
 */
#include "foundation/unicode_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivrel::unicode {
namespace {

using Words = std::vector<std::string>;

TEST(UnicodeText, LowerCasesFullyAndKeepsInvalidBytes) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"ÉLÉMENTS Envoyés", "éléments envoyés"},
      {"ΟΔΟΣ ΣΟΦΟΣ", "οδος σοφος"},  // final sigma at the
                                     // end of a word only
      {"İstanbul", "i\xCC\x87stanbul"},
      {"bad\xff BYTE", "bad\xff byte"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lower(c.in), c.out) << c.in;
  EXPECT_TRUE(iequals("Éric MÜLLER", "éric müller"));
  EXPECT_TRUE(iequals("Sent Items", "sent items"));
  // A shared prefix is not equality.
  EXPECT_FALSE(iequals("Sent", "Sent Items"));
  // Protocol names compare by ASCII case only.
  EXPECT_TRUE(ascii_iequals("Content-Length", "content-LENGTH"));
  // The two letters are C3 89 and C3 A9: the second bytes differ by 32 like an ASCII case pair,
  // but lie outside A-Z and so stay different.
  EXPECT_FALSE(ascii_iequals("É", "é"));
}

TEST(UnicodeText, TrimsUnicodeOrAsciiWhiteSpace) {
  EXPECT_EQ(trim("\u00a0\u3000 Budget\t\u2029"), "Budget");
  EXPECT_EQ(trim(" \u00a0 "), "");
  // Protocol text keeps a no-break space: it is content there.
  EXPECT_EQ(trim_ascii(" \t\u00a0value\r\n"), "\u00a0value");
  EXPECT_EQ(trim_ascii(" \t\r\n"), "");
  // The blank goes, and the invalid byte before it ends the trimming.
  EXPECT_EQ(trim("bad\xff "), "bad\xff");
}

TEST(UnicodeText, FoldsAccentsOfLatinLetters) {
  EXPECT_EQ(fold("Małgorzata Wójcik"), "malgorzata wojcik");
  EXPECT_EQ(fold("STRASSE Straße Æsir Øre"), "strasse strasse aesir ore");
  EXPECT_EQ(fold("ÉLODIE Françoise Lœtitia Ærø"), "elodie francoise loetitia aero");
  EXPECT_EQ(fold("ŁÓDŹ Jürgen Șerban"), "lodz jurgen serban");
  EXPECT_EQ(fold("e\u0301te\u0301"), "ete");      // decomposed accents
  EXPECT_EQ(fold("日本 Ελλάδα"), "日本 ελλάδα");  // other scripts: lower-cased only
  EXPECT_EQ(fold("bad\xff byte"), "bad\xff byte");
  std::string out;
  // The buffer starts empty, so the leading blanks vanish, the mixed run in the middle becomes one
  // space and the trailing blank is never written.
  fold_lowered_append("  año \u3000 nuevo ", out, true);
  EXPECT_EQ(out, "ano nuevo");
}

TEST(UnicodeText, WordsSplitAtUnicodeSpaceAndLowerCased) {
  EXPECT_EQ(words("  Budget \t Q3\n"), (Words{"budget", "q3"}));
  EXPECT_EQ(words("  Ärger\u00a0BUDGET\tq3  "), (Words{"ärger", "budget", "q3"}));
  EXPECT_EQ(words("ÄRGER"), (Words{"ärger"}));
  EXPECT_TRUE(words(" \u3000 ").empty());
  EXPECT_EQ(space_length_at("\u3000x", 0), 3u);
  EXPECT_EQ(space_length_at("x", 0), 0u);
}

TEST(UnicodeText, ValidLengthRefusesMalformedSequences) {
  const struct {
    const char* bytes;
    std::size_t length;
  } cases[] = {
      {"a", 1},
      {"\xC3\xA9", 2},
      {"\xE2\x82\xAC", 3},
      {"\xF0\x9F\x98\x80", 4},
      {"\xC3", 0},
      {"\xC0\xA0", 0},  // cut off; overlong
      {"\xE0\x80\xA0", 0},
      {"\xED\xA0\x80", 0},  // overlong; surrogate
      {"\xF4\x90\x80\x80", 0},
      {"\xFF", 0},  // above U+10FFFF; never a lead byte
  };
  // The view ends at the literal's terminator, so a lone C3 counts as cut off.
  for (const auto& c : cases) EXPECT_EQ(valid_length_at(c.bytes, 0), c.length) << c.bytes;
  EXPECT_TRUE(is_valid("Łódź €"));
  EXPECT_FALSE(is_valid("ok\xED\xA0\x80"));
}

}  // namespace
}  // namespace kivrel::unicode
