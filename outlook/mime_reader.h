#pragma once

// MIME messages (Maildir, mbox, .eml) read with GMime. Safe to call from several threads at
// once: each call makes its own parser objects.

#include <cstdint>
#include <optional>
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

// Plain text of an HTML body: tags dropped, common entities decoded, blocks on new lines.
std::string html_to_text(std::string_view html);

}  // namespace kivrel::outlook::files
