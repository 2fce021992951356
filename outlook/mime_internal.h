#pragma once

// What the MIME reader's files share: the header-block reading of mime_headers.cpp and the
// body walks of mime_bodies.cpp, used by parse_mime in mime_reader.cpp.

#include <gmime/gmime.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "outlook/mail_model.h"

namespace kivrel::outlook::files::mime {

// g_mime_init, once per process, before GMime reads anything.
void ensure_gmime();

// End of the header block: offset of the blank line, or the whole text.
std::size_t header_end(std::string_view m);
// The unfolded value of the first header called name (case-insensitive), or nullopt.
std::optional<std::string> first_header(std::string_view headers, std::string_view name);
// The value of a parameter (charset=..., name=...) of a structured header, or "".
std::string header_param(const std::string& value, std::string_view name);

// The mailboxes of an address header, each with the given recipient type; none when absent.
std::vector<AddressData> parse_addresses(const std::optional<std::string>& raw, int type);
// The value without surrounding blanks; nullopt when absent or blank.
std::optional<std::string> trimmed(const std::optional<std::string>& v);
// The id In-Reply-To names, without the comment or phrase beside it.
std::optional<std::string> replied_id(const std::optional<std::string>& v);

// The first text/plain and text/html bodies and the attachments of a message.
struct BodyWalk {
  std::string plain, html;
  bool have_plain = false, have_html = false;
  std::vector<AttachmentData> attachments;
};

// Fills w from a structure GMime has read.
void walk(GMimeObject* obj, BodyWalk& w, int depth);
// Fills w by the reader's own walk of the common shapes; false when the entity needs GMime.
bool quick_entity(std::string_view headers, std::string_view body, BodyWalk& w, int depth);

}  // namespace kivrel::outlook::files::mime
