// Header text decoding: encoded words, charsets, base64, and the HTML-to-text of bodies. The
// first byte picks the declared charset of to_utf8.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "outlook/encoded_words.h"
#include "outlook/mime_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr const char* kCharsets[] = {
      "",       "utf-8",     "us-ascii", "iso-8859-1",  "windows-1252", "iso-8859-15",
      "koi8-r", "shift_jis", "euc-jp",   "iso-2022-jp", "gb18030",      "big5",
      "utf-16", "utf-16le",  "utf-7",    "x-unknown",   "UTF8",         "latin1"};
  if (size == 0) return 0;
  const char* charset = kCharsets[data[0] % (sizeof kCharsets / sizeof *kCharsets)];
  const std::string_view text = kivrel::fuzz::as_text(data + 1, size - 1);
  (void)kivrel::outlook::decode_header_text(text);
  (void)kivrel::outlook::merge_encoded_words(text);
  (void)kivrel::outlook::to_utf8(text, charset);
  (void)kivrel::outlook::base64_decode(text);
  (void)kivrel::outlook::files::html_to_text(text);
  return 0;
}
