#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "outlook/outlook.h"

namespace kivrel::indexer {

// Local wall-clock date-times without a zone, as Outlook shows them. Arithmetic on them is
// calendar arithmetic on the clock fields (no daylight-saving shift), the way naive local
// times behave.

outlook::DateTime local_now();

outlook::DateTime minus_seconds(const outlook::DateTime& t, std::int64_t seconds);

// ISO 8601 date-time text ("2025-03-01T14:02:07", optional fraction, a space for the T, an
// optional zone suffix "Z" or "+01:00" which is dropped). Nothing when it is not one.
std::optional<outlook::DateTime> parse_naive_datetime(std::string_view text);

}  // namespace kivrel::indexer
