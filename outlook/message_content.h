#pragma once

// The whole of one message, read back from its mailbox source when someone asks to read it:
// the header fields as stored, the text, the HTML part, the attachments' bytes and, for
// messages that are files or slices of files, the stored bytes. Nothing here is kept; the
// source is opened read-only for each read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "outlook/mail_model.h"
#include "outlook/outlook.h"

namespace kivrel::outlook {

struct HeaderField {
  std::string name;
  std::string value;  // unfolded, as stored (raw 8-bit text made valid UTF-8)
};

struct AttachmentContent {
  std::string file_name;
  std::string content_type;  // as the message declares it; "" when it says nothing
  std::string bytes;         // decoded
  bool has_bytes = true;     // false for an attached item or link, or bytes that failed to read
};

struct MessageContent {
  std::string source_kind;  // "pst", "maildir", "mbox", "eml" or "mh"
  std::vector<HeaderField> headers;
  std::string text;             // the plain part, or the HTML part's text without markup
  bool text_from_html = false;  // true when there was no plain part
  std::optional<std::string> html;
  std::vector<AttachmentContent> attachments;
  std::optional<std::string> raw;  // the stored bytes; none for PST items
};

// Messages larger than this are read only this far, as the indexer reads them.
inline constexpr std::uint64_t kMaxMessageContentBytes = 256u << 20;

// Reads the item's message again from its source. Throws OutlookError: hresult::kNotFound
// when the item was not read from a mailbox file (a scripted fake), others when its file is
// gone or unreadable.
MessageContent ReadMessageContent(const Item& item);

// The fields of a header block ("Name: value" lines, folded lines joined). Lines that are not
// fields are skipped.
std::vector<HeaderField> parse_header_block(std::string_view block);

namespace files {

// A folder whose messages are not files of their own (PST) reads their content itself.
class ContentReader {
 public:
  virtual ~ContentReader() = default;
  virtual MessageContent read_content(const MessageRef& ref) = 0;
};

// The whole content of a MIME message (the bytes as they are to be parsed).
MessageContent mime_content(std::string_view message);

}  // namespace files

}  // namespace kivrel::outlook
