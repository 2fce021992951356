// An mbox file through its source: the split into messages at "From " lines, the envelope
// dates, mboxrd unquoting and each message's MIME reading.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "outlook/outlook.h"
#include "outlook/source_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = kivrel::fuzz::write_scratch("Inbox", kivrel::fuzz::as_text(data, size));
  try {
    const auto source = kivrel::outlook::files::open_mbox_source(path.string(), "fuzz", {});
    kivrel::fuzz::read_whole_source(*source, 64, 4);
  } catch (const kivrel::outlook::OutlookError&) {
    // A file the source refuses as a whole.
  }
  return 0;
}
