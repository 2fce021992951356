// The quoted header block reader: any text, as the body of a reply may hold anything.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_support.h"
#include "indexer/quoted_header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = kivrel::fuzz::as_text(data, size);
  if (const auto q = kivrel::indexer::parse_quoted_header(input)) {
    if (q->sent_local && !q->sent_text) std::abort();
  }
  if (const auto t = kivrel::indexer::parse_quoted_time(input)) {
    if (t->consumed > input.size()) std::abort();
  }
  return 0;
}
