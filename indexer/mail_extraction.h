#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "outlook/outlook.h"
#include "storage/event_record.h"

namespace kivrel::indexer {

// Body size in bytes above which the body is not fetched at all.
inline constexpr std::int64_t BODY_SNIPPET_SIZE_LIMIT = 20000;
inline constexpr std::size_t kSnippetLength = 500;
inline constexpr std::size_t kSnippetWindow = 3 * kSnippetLength;
inline constexpr std::size_t kMinConversationIndexBytes = 22;
// Bytes of the body searched for a quoted header block; a reply's own text is far shorter.
inline constexpr std::size_t kQuotedHeaderWindow = 100000;

// Turns one mail item into an event. Every property read is isolated, so an unreadable
// property costs only its field; only a failing date read abandons the item, printing
// "[WARN] Failed to extract email: {e}" and answering nothing. Never throws.
// Calls into the mailbox per item stay fixed: one batch read of the three tagged threading
// headers, one single read of References, one batch read of the body size with the evidence
// values (hashes, where the mailbox layer has them), and the body only
// when its size is at most BODY_SNIPPET_SIZE_LIMIT or unknown.
std::optional<EventRecord> event_from_mail(const outlook::Item& item, std::string_view direction,
                                           const std::string& mailbox_name);

// Lowercase hex of a conversation index value, or nothing when it is not bytes or too short.
std::optional<std::string> conversation_index_hex(const outlook::Value& value);

// The date conversion: empty or empty text gives nothing, a date its local timestamp text,
// anything else its text form.
std::optional<std::string> date_text(const outlook::Value& value);

}  // namespace kivrel::indexer
