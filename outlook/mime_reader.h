#pragma once

// MIME messages (Maildir, mbox, .eml) read with GMime. Safe to call from several threads at
// once: each call makes its own parser objects.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "outlook/mail_model.h"

namespace kivrel::outlook::files {

struct HeaderDates {
  std::optional<std::int64_t> sent;      // Date
  std::optional<std::int64_t> received;  // first Received header's date
};

// Reads only the header block (it may be given just the start of the message).
HeaderDates scan_header_dates(std::string_view message);

// The whole message. received_fallback stands in when no Received header has a date (the
// file's time). A message GMime cannot make sense of gives an error, never a throw.
LoadedMessage parse_mime(std::string_view message, std::optional<std::int64_t> received_fallback);
// The same with the whole structure read by GMime, which otherwise reads only what the
// layer's own walk of common shapes turns down; tests compare the two.
LoadedMessage parse_mime(std::string_view message, std::optional<std::int64_t> received_fallback,
                         bool gmime_only);

// As parse_mime, with the evidence values set (outlook/evidence.h): source is the message as
// stored, the bytes its hashes are of, and message the text to read (for an mbox message its
// unquoted form); more gives the stored bytes past source when only part was read.
LoadedMessage parse_mime_as_stored(std::string_view source, std::string_view message,
                                   std::optional<std::int64_t> received_fallback,
                                   const std::function<std::string()>& more = {});

// Plain text of an HTML body: tags dropped, common entities decoded, blocks on new lines.
std::string html_to_text(std::string_view html);

}  // namespace kivrel::outlook::files
