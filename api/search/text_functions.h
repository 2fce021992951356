#pragma once

#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storage/event_record.h"

namespace kivrel::api {

// Subject, sender and recipient names and addresses, attachment names and body snippet,
// joined by single blanks and lower-cased.
std::string build_event_search_text(const EventRecord& event);

// True when there are tokens and every one occurs in the lower-cased text as a plain substring.
bool text_matches_tokens(std::string_view text, const std::vector<std::string>& tokens);

// The earliest representable time: what an empty or unparseable timestamp sorts as.
inline constexpr std::int64_t kEarliestTime = INT64_MIN;

// A sortable time in microseconds (the wall clock of a time without zone); kEarliestTime for an
// empty or unparseable text, so undated entries sort last in a newest-first sort. Never fails.
std::int64_t parse_ts(std::string_view text);

}  // namespace kivrel::api
