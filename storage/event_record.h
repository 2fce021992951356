#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kivrel {

// A local timestamp text ("2025-03-01T14:02:07" or with ".123456"); compared as text.
using LocalTimestamp = std::string;

struct SenderRecord {
  std::optional<std::string> name;
  std::optional<std::string> address;
};

struct RecipientRecord {
  std::string name;
  std::string address;
};

struct AttachmentRecord {
  std::string filename;
  std::optional<std::int64_t> size;  // null when Outlook reports zero or cannot read it
};

struct ThreadingRecord {
  std::optional<std::string> message_id;
  std::optional<std::string> in_reply_to;
  std::optional<std::string> references;
  std::optional<std::string> conversation_index;  // lowercase hex, at least 44 digits
};

// One indexed message, held as a compact typed record. Field order is the serialised key order.
struct EventRecord {
  std::optional<std::string> id;
  std::string subject;
  std::string direction;
  SenderRecord sender;
  std::vector<RecipientRecord> to;
  std::vector<RecipientRecord> cc;
  std::vector<RecipientRecord> bcc;
  std::optional<LocalTimestamp> sent_at;
  std::optional<LocalTimestamp> received_at;
  std::optional<LocalTimestamp> timestamp;
  std::vector<AttachmentRecord> attachments;
  ThreadingRecord threading;
  std::optional<std::string> body_snippet;
  std::string source_mailbox;

  // The event's JSON text exactly as stored, kept only when the typed fields above cannot
  // represent it (extra keys, missing keys, values of unexpected types). Writers emit it
  // unchanged; readers that answer "as stored" consult it. Empty for regular events.
  std::string verbatim;
};

}  // namespace kivrel
