#pragma once

#include <string_view>

namespace kivrel {

// The keys of an event object in the order the snapshot writer puts them, and of its nested
// sender, recipient, attachment and threading objects.
inline constexpr std::string_view kEventKeys[] = {
    "id",          "subject",   "direction",    "sender",        "to",
    "cc",          "bcc",       "sent_at",      "received_at",   "timestamp",
    "attachments", "threading", "body_snippet", "source_mailbox"};
// The event keys that follow kEventKeys, each written only when set, in this order.
inline constexpr std::string_view kEventEvidenceKeys[] = {"sha256", "md5", "duplicate_hash",
                                                          "control_number", "quoted_header"};
inline constexpr std::string_view kPartyKeys[] = {"name", "address"};
inline constexpr std::string_view kAttachmentKeys[] = {"filename", "size"};
// Follows kAttachmentKeys, written only when set.
inline constexpr std::string_view kAttachmentHashKey = "sha256";
// The quoted header object's keys, each written only when set ("to" and "cc" when non-empty).
inline constexpr std::string_view kQuotedHeaderKeys[] = {
    "name", "address", "sent_text", "sent_local", "sent_offset_minutes", "to", "cc", "subject"};
inline constexpr std::string_view kThreadingKeys[] = {"message_id", "in_reply_to", "references",
                                                      "conversation_index"};

}  // namespace kivrel
