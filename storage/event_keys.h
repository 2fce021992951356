#pragma once

#include <string_view>

namespace kivrel {

// The keys of an event object in the order the snapshot writer puts them, and of its nested
// sender, recipient, attachment and threading objects.
inline constexpr std::string_view kEventKeys[] = {
    "id",          "subject",   "direction",    "sender",        "to",
    "cc",          "bcc",       "sent_at",      "received_at",   "timestamp",
    "attachments", "threading", "body_snippet", "source_mailbox"};
inline constexpr std::string_view kPartyKeys[] = {"name", "address"};
inline constexpr std::string_view kAttachmentKeys[] = {"filename", "size"};
inline constexpr std::string_view kThreadingKeys[] = {"message_id", "in_reply_to", "references",
                                                      "conversation_index"};

}  // namespace kivrel
