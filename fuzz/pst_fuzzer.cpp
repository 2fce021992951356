// A PST or OST file through its source: the folder tree, the message lists and dates, and each
// message's properties, recipients and attachments.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "outlook/outlook.h"
#include "outlook/source_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = kivrel::fuzz::write_scratch("mail.pst", kivrel::fuzz::as_text(data, size));
  try {
    const auto source = kivrel::outlook::files::open_pst_source(path.string(), "fuzz", {});
    kivrel::fuzz::read_whole_source(*source, 32, 64);
  } catch (const kivrel::outlook::OutlookError&) {
    // A file the source refuses as a whole.
  }
  return 0;
}
