#pragma once

#include <string>
#include <string_view>

#include "storage/event_record.h"

namespace kivrel::api {

// "Name <address>", or the lower-cased address alone when the name adds nothing.
std::string _format_sender_label(const EventRecord& event);

// White space collapsed; cut at `max_chars` characters (at the last blank when it lies past the
// middle) and ended with "…" when shortened.
std::string _truncate_preview(std::string_view text, std::size_t max_chars = 120);

// Appends the match record of one message of a listed thread: emailId, date, from, preview.
void append_match_record(std::string& out, const EventRecord& event);

}  // namespace kivrel::api
