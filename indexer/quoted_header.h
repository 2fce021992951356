#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/event_record.h"

namespace kivrel::indexer {

// A date and time as a mail program writes it above a quoted message.
struct QuotedTime {
  std::optional<std::string>
      local;  // "YYYY-MM-DDTHH:MM:SS" in the writer's clock; unset without a time
  std::optional<std::int32_t> offset_minutes;  // only when the text names a zone
  std::size_t consumed = 0;                    // bytes of the text the date took
};

// Reads a date from the start of `text` in any of the forms the quoted headers use ("Monday,
// March 3, 2025 3:03 PM", "Montag, 3. März 2025 15:03", "3 de marzo de 2025 15:03",
// "03.03.2025 um 15:03", "Mon, 3 Mar 2025 15:03:00 +0100", "2025-03-03 15:03", ...): weekday
// words and the little words between parts are passed over, month names are read in the eight
// languages. Stops at the first word that is no part of a date, so whatever follows (a name)
// is left. Nothing when no day, month and year were found.
std::optional<QuotedTime> parse_quoted_time(std::string_view text);

// The first quoted header block of a message text: Outlook's From/Sent/To/Cc/Subject lines in
// English, German, French, Spanish, Portuguese, Italian, Dutch or Polish, or an "On <date>,
// <name> wrote:" line (also wrapped over two lines, and its German, Dutch, French, Spanish,
// Portuguese, Italian and Polish forms). Forwarded blocks are read the same way: the forwarded
// message is the forward's parent. Nothing when the text holds neither.
std::optional<QuotedHeaderRecord> parse_quoted_header(std::string_view text);

}  // namespace kivrel::indexer
