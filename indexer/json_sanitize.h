#pragma once

#include <string>
#include <string_view>

#include "storage/event_record.h"

namespace kivrel::indexer {

// Text as it may be stored in JSON: every byte sequence that is not valid UTF-8 (notably a lone
// surrogate from the mailbox layer, encoded as ED A0..BF xx) becomes one "?".
std::string sanitize_text(std::string_view text);
void sanitize_in_place(std::string& text);

// Cleans every text value of an event (keys are fixed and need none).
void sanitize_for_json(EventRecord& event);

}  // namespace kivrel::indexer
