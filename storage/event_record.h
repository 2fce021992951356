#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/boxed.h"

namespace kivrel {

// A local timestamp text ("2025-03-01T14:02:07" or with ".123456"); compared as text.
using LocalTimestamp = std::string;

struct SenderRecord {
  std::optional<std::string> name;
  std::optional<std::string> address;

  bool operator==(const SenderRecord&) const = default;
};

struct RecipientRecord {
  std::string name;
  std::string address;

  bool operator==(const RecipientRecord&) const = default;
};

struct AttachmentRecord {
  std::string filename;
  std::optional<std::int64_t> size;  // null when Outlook reports zero or cannot read it
  // Of the decoded bytes, hex; unset in older snapshots. Defaulted so that brace
  // initialisers naming only the first two fields stay complete.
  std::optional<std::string> sha256 = std::nullopt;

  bool operator==(const AttachmentRecord&) const = default;
};

struct ThreadingRecord {
  std::optional<std::string> message_id;
  std::optional<std::string> in_reply_to;
  std::optional<std::string> references;
  std::optional<std::string> conversation_index;  // lowercase hex, at least 44 digits

  bool operator==(const ThreadingRecord&) const = default;
};

// The first quoted header block of a reply's text (Outlook's From/Sent/To/Subject block or an
// "On ..., ... wrote:" line): its fields only, never the quoted text.
struct QuotedHeaderRecord {
  std::optional<std::string> name;
  std::optional<std::string> address;
  std::optional<std::string> sent_text;  // the sent time as written
  // The sent time as read, "YYYY-MM-DDTHH:MM:SS" in the writer's own clock; the offset in
  // minutes only when the text gave a zone (a quoted "Sent:" line usually does not).
  std::optional<LocalTimestamp> sent_local;
  std::optional<std::int32_t> sent_offset_minutes;
  std::vector<RecipientRecord> to;
  std::vector<RecipientRecord> cc;
  std::optional<std::string> subject;

  bool operator==(const QuotedHeaderRecord&) const = default;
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

  // Evidence, set by the indexer since message hashing; unset in older snapshots.
  std::optional<std::string> sha256;           // of the source bytes (or canonical form), hex
  std::optional<std::string> md5;              // of the same bytes, hex
  std::optional<std::string> duplicate_hash;   // over normalised fields, hex
  std::optional<std::int64_t> control_number;  // sequence; prefix and padding added on output
  // Boxed: few messages quote a header block, and held in place the record would widen every
  // event in memory by a third.
  Boxed<QuotedHeaderRecord> quoted_header;

  // The event exactly as stored, kept only when the typed fields above cannot represent it:
  // extra keys (an older snapshot's `body_preview`), missing keys, keys in another order, or
  // values of unexpected types (a sender that is not a record, a recipient that is not a
  // record, a size that is not a whole number, an event that is not an object at all). Empty
  // for regular events, which is nearly all of them.
  //
  // Form: the JSON value in the snapshot's serialised form at top level (two-space indentation,
  // keys in stored order, non-ASCII as itself, texts cleaned); the writer re-indents it into
  // place, so a read and write-back leaves the file byte for byte as before.
  //
  // When verbatim is set, the typed fields still hold the best reading of it: text where text
  // was stored, std::nullopt / empty where a key was missing or held another type, recipients
  // and attachments only from entries that are records. Code that needs only the typed view
  // (thread linking, search text) uses the fields as they are. Code that answers "as stored"
  // (a sender record as stored, an attachment array as stored, `body_preview`) uses
  // event_to_json() of storage/event_json.h, which parses verbatim when set and builds the same
  // JSON from the fields otherwise.
  //
  // Code that changes a field of an event whose verbatim is set must clear verbatim (or rebuild
  // the event with event_from_json()), or the writer will keep writing the stored form.
  std::string verbatim;

  bool is_verbatim() const { return !verbatim.empty(); }
  bool operator==(const EventRecord&) const = default;
};

}  // namespace kivrel
