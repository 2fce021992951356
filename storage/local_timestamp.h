#pragma once

#include <chrono>

#include "storage/event_record.h"

namespace kivrel {

// The local timestamp text of a moment by the machine's local clock: "2025-03-01T14:02:07",
// with ".123456" only when the microseconds are not zero.
LocalTimestamp format_local_timestamp(std::chrono::system_clock::time_point when);

LocalTimestamp local_timestamp_now();

}  // namespace kivrel
