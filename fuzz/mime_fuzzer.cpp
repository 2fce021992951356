// One message file as the Maildir, .eml and mbox sources hand it to the MIME reader: the header
// dates, the layer's own walk of common shapes and GMime's whole structure.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "outlook/mime_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kivrel::outlook::files;
  const std::string_view message = kivrel::fuzz::as_text(data, size);
  (void)scan_header_dates(message);
  (void)parse_mime(message, 1700000000, false);
  (void)parse_mime(message, std::nullopt, true);
  return 0;
}
